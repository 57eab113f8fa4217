/* tarniso: the few things the Tarnwick boot menu needs that GRUB 2.06's own commands cannot do:
 * read an ISO file's El Torito boot catalog and its size, and sort and walk the menu's list of ISO
 * paths quickly.  Built into Tarnwick's GRUB images (package/grub/tarniso/build.sh); it declares
 * the few GRUB kernel functions it calls itself, so it needs no GRUB source tree.
 *
 *   tarn_isoinfo FILE     sets tarn_iso_9660 ("yes" when FILE holds an ISO 9660 volume descriptor),
 *                         tarn_iso_size ("4.7 GiB", "650 MiB"), tarn_iso_bios ("yes" when the
 *                         boot catalog has a bootable x86 BIOS entry, "no" when it has none, empty
 *                         when the ISO has no El Torito boot record) and tarn_iso_efi (the
 *                         bootable UEFI entry's image as 512-byte sectors "START+COUNT" of the
 *                         file, empty when there is none); false when FILE cannot be read
 *   tarn_sort VAR         sorts the list "|a|b|c|" in VAR by the bytes of its items
 *   tarn_pop VAR ITEM     moves the first item of the list in VAR into ITEM; false when VAR holds
 *                         no item
 *   tarn_has VAR ITEM     true when ITEM is an item of the list in VAR
 *   tarn_pesigned FILE    true when the EFI program FILE carries a signature (a certificate table);
 *                         false when it has none or is no PE image
 *   tarn_sha256 FILE VAR  sets VAR to the SHA-256 of FILE in lower-case hex
 *   tarn_sumfor SUMS NAME VAR   sets VAR to the hex hash that the checksum file SUMS (lines
 *                         "HASH  NAME" or "HASH *NAME", or one bare hash) gives for NAME; false
 *                         when it gives none
 *   tarn_wait_key SECONDS waits for a key press, at most SECONDS
 *   tarn_kernel_args FILE MARK VAR [DROP...]   sets VAR to the kernel parameters of the first line
 *                         of the boot configuration FILE (GRUB's "linux KERNEL ...", syslinux's
 *                         "APPEND ...", systemd-boot's "options ...") that has a word holding MARK:
 *                         its words after the command (and after the kernel of a "linux" line),
 *                         without the parameters named DROP, without initrd=, BOOT_IMAGE=,
 *                         rdinit= and tarnwick.*, and without words that are not plain printable
 *                         ASCII or that name a variable of the configuration ($) or hold quotes,
 *                         backslashes or shell signs; false (VAR empty) when no line has MARK
 *   tarn_sift, tarn_add_entry, tarn_add_sum, tarn_next_entry   the menu's listing (see below)
 *
 * Copyright the Tarnwick authors.  As a GRUB module it is licensed GPLv3+ like GRUB itself.
 */

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;
typedef __SIZE_TYPE__ grub_size_t;
typedef __PTRDIFF_TYPE__ grub_ssize_t;
typedef u64 grub_off_t;
typedef int grub_err_t;
typedef struct grub_file *grub_file_t;
struct grub_command;
struct grub_dl;
typedef grub_err_t (*grub_command_func_t) (struct grub_command *cmd, int argc, char **argv);

/* GRUB 2.06's exported kernel interface, as include/grub/{file,env,mm,err,command}.h declare it */
extern grub_file_t grub_file_open (const char *name, int type);
extern grub_ssize_t grub_file_read (grub_file_t file, void *buf, grub_size_t len);
extern grub_off_t grub_file_seek (grub_file_t file, grub_off_t offset);
extern grub_err_t grub_file_close (grub_file_t file);
extern grub_err_t grub_env_set (const char *name, const char *val);
extern const char *grub_env_get (const char *name);
extern void *grub_malloc (grub_size_t size);
extern void grub_free (void *ptr);
extern grub_err_t grub_error (grub_err_t n, const char *fmt, ...);
extern grub_err_t grub_errno;
extern struct grub_command *grub_register_command_prio (const char *name, grub_command_func_t func,
                                                        const char *summary,
                                                        const char *description, int prio);
extern void grub_unregister_command (struct grub_command *cmd);
extern int grub_getkey_noblock (void);
extern void grub_millisleep (u32 ms);
extern u64 grub_get_time_ms (void);

enum {
  ERR_NONE = 0,
  ERR_TEST_FAILURE = 1, /* a plain "false", which GRUB's script does not print */
  ERR_OUT_OF_MEMORY = 3,
  ERR_BAD_ARGUMENT = 18,
  /* GRUB_FILE_TYPE_LOOPBACK | GRUB_FILE_TYPE_NO_DECOMPRESS, as the loopback command opens */
  FILE_TYPE_ISO = 0x20002,
};

static const char license[] __attribute__ ((section (".module_license"), used)) = "LICENSE=GPLv3+";

static grub_size_t str_len (const char *s)
{
  grub_size_t n = 0;
  while (s[n])
    n++;
  return n;
}

static void mem_copy (char *d, const char *s, grub_size_t n)
{
  while (n--)
    *d++ = *s++;
}

static u32 le16 (const u8 *p) { return p[0] | (u32) p[1] << 8; }
static u32 le32 (const u8 *p) { return p[0] | (u32) p[1] << 8 | (u32) p[2] << 16 | (u32) p[3] << 24; }

/* Writes the decimal digits of v at p; returns the end. */
static char *put_uint (char *p, u32 v)
{
  char digits[12];
  int n = 0;
  do {
    digits[n++] = (char) ('0' + v % 10);
    v /= 10;
  } while (v);
  while (n)
    *p++ = digits[--n];
  return p;
}

static char *put_str (char *p, const char *s)
{
  while (*s)
    *p++ = *s++;
  return p;
}

/* The file's size: GRUB refuses a seek beyond the end, so the largest offset it accepts is it. */
static grub_off_t file_size (grub_file_t file)
{
  grub_off_t size = 0;
  int bit;
  for (bit = 45; bit >= 0; bit--) { /* files up to 64 TiB */
    grub_off_t probe = size | ((grub_off_t) 1 << bit);
    if (grub_file_seek (file, probe) == (grub_off_t) -1)
      grub_errno = ERR_NONE;
    else
      size = probe;
  }
  return size;
}

static int read_at (grub_file_t file, grub_off_t offset, void *buf, grub_size_t len)
{
  if (grub_file_seek (file, offset) == (grub_off_t) -1) {
    grub_errno = ERR_NONE;
    return -1;
  }
  if (grub_file_read (file, buf, len) != (grub_ssize_t) len) {
    grub_errno = ERR_NONE;
    return -1;
  }
  return 0;
}

/* "650 MiB", "4.7 GiB", "12 KiB" */
static void format_size (grub_off_t size, char *out)
{
  char *p = out;
  if (size < ((grub_off_t) 1 << 20)) {
    p = put_uint (p, (u32) ((size + 1023) >> 10));
    p = put_str (p, " KiB");
  } else if (size < ((grub_off_t) 1 << 30)) {
    p = put_uint (p, (u32) (size >> 20));
    p = put_str (p, " MiB");
  } else {
    u32 tenths = (u32) (((size >> 20) * 10) >> 10);
    p = put_uint (p, tenths / 10);
    *p++ = '.';
    p = put_uint (p, tenths % 10);
    p = put_str (p, " GiB");
  }
  *p = 0;
}

#define CATALOG_BYTES 8192 /* four ISO sectors: far more entries than any real ISO carries */

struct eltorito {
  int found;          /* a boot record volume descriptor with a valid catalog */
  int bios;           /* a bootable entry for x86 BIOS */
  u32 efi_rba;        /* the first bootable UEFI entry's image, in ISO sectors; 0: none */
  u32 efi_count;      /* its length in 512-byte sectors as the catalog gives it */
};

static void catalog_entry (struct eltorito *et, const u8 *e, u32 platform)
{
  if (e[0] != 0x88)
    return; /* not bootable */
  if (platform == 0)
    et->bios = 1;
  else if (platform == 0xEF && et->efi_rba == 0) {
    et->efi_rba = le32 (e + 8);
    et->efi_count = le16 (e + 6);
  }
}

static void read_eltorito (grub_file_t file, grub_off_t size, u8 *buf, struct eltorito *et)
{
  static const char spec[] = "EL TORITO SPECIFICATION";
  u32 catalog, i, sum, off;
  grub_off_t start;
  grub_size_t len;

  if (read_at (file, 17 * 2048, buf, 2048) != 0)
    return;
  if (buf[0] != 0 || buf[1] != 'C' || buf[2] != 'D' || buf[3] != '0' || buf[4] != '0' ||
      buf[5] != '1')
    return;
  for (i = 0; spec[i]; i++)
    if (buf[7 + i] != (u8) spec[i])
      return;
  catalog = le32 (buf + 0x47);
  start = (grub_off_t) catalog * 2048;
  if (catalog < 18 || start + 2048 > size)
    return;
  len = CATALOG_BYTES;
  if (start + len > size)
    len = (grub_size_t) (size - start) & ~(grub_size_t) 2047;
  if (read_at (file, start, buf, len) != 0)
    return;
  /* validation entry: header 1, key bytes 55 AA, the 16 words sum to 0 */
  if (buf[0] != 1 || buf[30] != 0x55 || buf[31] != 0xAA)
    return;
  for (sum = 0, i = 0; i < 32; i += 2)
    sum += le16 (buf + i);
  if ((sum & 0xFFFF) != 0)
    return;
  et->found = 1;
  catalog_entry (et, buf + 32, buf[1]);
  /* section headers 0x90 (more follow) and 0x91 (the last), each with its entries */
  for (off = 64; off + 32 <= len;) {
    const u8 *h = buf + off;
    u32 platform = h[1], count = le16 (h + 2), n;
    if (h[0] != 0x90 && h[0] != 0x91)
      break;
    off += 32;
    for (n = 0; n < count && off + 32 <= len; off += 32) {
      if (buf[off] == 0x44)
        continue; /* extension entry of the one before */
      catalog_entry (et, buf + off, platform);
      n++;
    }
    if (h[0] == 0x91)
      break;
  }
}

/* The UEFI image's length in 512-byte sectors: the catalog's count, or the FAT file system's own
 * size when that is larger (a count of 0 or 1 is common for images too big for 16 bits). */
static grub_off_t efi_image_sectors (grub_file_t file, grub_off_t size, u8 *buf,
                                     const struct eltorito *et)
{
  grub_off_t start = (grub_off_t) et->efi_rba * 2048, sectors = et->efi_count, fat;
  u32 bps, total;
  if (start >= size)
    return 0;
  if (read_at (file, start, buf, 512) == 0 && buf[510] == 0x55 && buf[511] == 0xAA) {
    bps = le16 (buf + 11);
    total = le16 (buf + 19);
    if (total == 0)
      total = le32 (buf + 32);
    if (bps >= 512 && bps <= 4096 && (bps & (bps - 1)) == 0) {
      fat = (grub_off_t) total * (bps / 512);
      if (fat > sectors)
        sectors = fat;
    }
  }
  if (sectors == 0)
    sectors = 1;
  if (start + sectors * 512 > size)
    sectors = (size - start) / 512;
  return sectors;
}

static grub_err_t cmd_isoinfo (struct grub_command *cmd, int argc, char **argv)
{
  grub_file_t file;
  grub_off_t size, sectors;
  struct eltorito et = { 0, 0, 0, 0 };
  char text[48], *p;
  u8 *buf;
  (void) cmd;

  grub_env_set ("tarn_iso_9660", "");
  grub_env_set ("tarn_iso_size", "");
  grub_env_set ("tarn_iso_bios", "");
  grub_env_set ("tarn_iso_efi", "");
  if (argc != 1)
    return grub_error (ERR_BAD_ARGUMENT, "tarn_isoinfo FILE");
  file = grub_file_open (argv[0], FILE_TYPE_ISO);
  if (!file) {
    grub_errno = ERR_NONE;
    return grub_error (ERR_TEST_FAILURE, "false");
  }
  buf = grub_malloc (CATALOG_BYTES);
  if (!buf) {
    grub_file_close (file);
    return grub_error (ERR_OUT_OF_MEMORY, "out of memory");
  }
  size = file_size (file);
  format_size (size, text);
  grub_env_set ("tarn_iso_size", text);
  grub_env_set ("tarn_iso_9660", read_at (file, 16 * 2048, buf, 6) == 0 && buf[1] == 'C' &&
                buf[2] == 'D' && buf[3] == '0' && buf[4] == '0' && buf[5] == '1' ? "yes" : "no");
  read_eltorito (file, size, buf, &et);
  if (et.found)
    grub_env_set ("tarn_iso_bios", et.bios ? "yes" : "no");
  if (et.efi_rba != 0) {
    sectors = efi_image_sectors (file, size, buf, &et);
    if (sectors > 0 && sectors < 0xFFFFFFFFu) {
      p = put_uint (text, et.efi_rba * 4u);
      *p++ = '+';
      p = put_uint (p, (u32) sectors);
      *p = 0;
      grub_env_set ("tarn_iso_efi", text);
    }
  }
  grub_free (buf);
  grub_file_close (file);
  grub_errno = ERR_NONE;
  return ERR_NONE;
}

static int bytes_less (const char *a, const char *b)
{
  while (*a && *a == *b) {
    a++;
    b++;
  }
  return (u8) *a < (u8) *b;
}

static grub_err_t cmd_sort (struct grub_command *cmd, int argc, char **argv)
{
  const char *list;
  char *copy, *out, *p, **items, **tmp, **src, **dst, **swap;
  grub_size_t len, n = 0, i, width, lo, mid, hi, a, b, k;
  (void) cmd;

  if (argc != 1)
    return grub_error (ERR_BAD_ARGUMENT, "tarn_sort VAR");
  list = grub_env_get (argv[0]);
  if (!list || !*list)
    return ERR_NONE;
  len = str_len (list);
  for (i = 0; i < len; i++)
    if (list[i] == '|')
      n++;
  /* the sorted list is the items with a bar in front of each and one at the end: for "a|b" (no
     outer bars) that is two bars more than the input holds, plus the terminating 0 */
  copy = grub_malloc (len + 1);
  out = grub_malloc (len + 3);
  items = grub_malloc ((n + 1) * sizeof (char *));
  tmp = grub_malloc ((n + 1) * sizeof (char *));
  if (!copy || !out || !items || !tmp) {
    grub_free (copy);
    grub_free (out);
    grub_free (items);
    grub_free (tmp);
    return grub_error (ERR_OUT_OF_MEMORY, "out of memory");
  }
  mem_copy (copy, list, len + 1);
  /* items are the texts between the bars */
  n = 0;
  for (p = copy; *p;) {
    while (*p == '|')
      *p++ = 0;
    if (!*p)
      break;
    items[n++] = p;
    while (*p && *p != '|')
      p++;
  }
  /* bottom-up merge sort: n log n comparisons, stable */
  src = items;
  dst = tmp;
  for (width = 1; width < n; width *= 2) {
    for (lo = 0; lo < n; lo += 2 * width) {
      mid = lo + width < n ? lo + width : n;
      hi = lo + 2 * width < n ? lo + 2 * width : n;
      for (a = lo, b = mid, k = lo; k < hi; k++)
        dst[k] = (a < mid && (b >= hi || !bytes_less (src[b], src[a]))) ? src[a++] : src[b++];
    }
    swap = src;
    src = dst;
    dst = swap;
  }
  p = out;
  *p++ = '|';
  for (i = 0; i < n; i++) {
    p = put_str (p, src[i]);
    *p++ = '|';
  }
  *p = 0;
  grub_env_set (argv[0], out);
  grub_free (copy);
  grub_free (out);
  grub_free (items);
  grub_free (tmp);
  return ERR_NONE;
}

static grub_err_t cmd_pop (struct grub_command *cmd, int argc, char **argv)
{
  const char *list, *start, *end;
  char *item;
  grub_size_t len;
  (void) cmd;

  if (argc != 2)
    return grub_error (ERR_BAD_ARGUMENT, "tarn_pop VAR ITEM");
  list = grub_env_get (argv[0]);
  if (!list)
    return grub_error (ERR_TEST_FAILURE, "false");
  for (start = list; *start == '|'; start++)
    ;
  if (!*start)
    return grub_error (ERR_TEST_FAILURE, "false");
  for (end = start; *end && *end != '|'; end++)
    ;
  len = (grub_size_t) (end - start);
  item = grub_malloc (len + 1);
  if (!item)
    return grub_error (ERR_OUT_OF_MEMORY, "out of memory");
  mem_copy (item, start, len);
  item[len] = 0;
  grub_env_set (argv[1], item);
  grub_free (item);
  /* the rest keeps its leading bar; copied first, because setting VAR frees the text it lies in */
  len = str_len (end);
  item = grub_malloc (len + 2);
  if (!item)
    return grub_error (ERR_OUT_OF_MEMORY, "out of memory");
  mem_copy (item, *end ? end : "|", *end ? len + 1 : 2);
  grub_env_set (argv[0], item);
  grub_free (item);
  return ERR_NONE;
}


static int list_has (const char *list, const char *item)
{
  grub_size_t n = str_len (item), i;
  const char *p = list;
  if (!n)
    return 0;
  while (*p) {
    if (*p == '|') {
      for (i = 0; i < n && p[1 + i] == item[i]; i++)
        ;
      if (i == n && p[1 + n] == '|')
        return 1;
    }
    p++;
  }
  return 0;
}

static grub_err_t cmd_has (struct grub_command *cmd, int argc, char **argv)
{
  const char *list;
  (void) cmd;
  if (argc != 2)
    return grub_error (ERR_BAD_ARGUMENT, "tarn_has VAR ITEM");
  list = grub_env_get (argv[0]);
  if (list && list_has (list, argv[1]))
    return ERR_NONE;
  return grub_error (ERR_TEST_FAILURE, "false");
}

static grub_err_t cmd_pesigned (struct grub_command *cmd, int argc, char **argv)
{
  grub_file_t file;
  u8 buf[256];
  u32 pe, magic, dir;
  int signed_image = 0;
  (void) cmd;
  if (argc != 1)
    return grub_error (ERR_BAD_ARGUMENT, "tarn_pesigned FILE");
  file = grub_file_open (argv[0], FILE_TYPE_ISO);
  if (!file) {
    grub_errno = ERR_NONE;
    return grub_error (ERR_TEST_FAILURE, "false");
  }
  /* MZ header -> PE signature -> optional header; data directory 4 is the certificate table */
  if (read_at (file, 0, buf, 64) == 0 && buf[0] == 'M' && buf[1] == 'Z') {
    pe = le32 (buf + 0x3c);
    if (pe < 0x10000 && read_at (file, pe, buf, 24 + 160) == 0 && buf[0] == 'P' && buf[1] == 'E' &&
        buf[2] == 0 && buf[3] == 0) {
      magic = le16 (buf + 24);
      dir = magic == 0x20b ? 24 + 144 : 24 + 128;
      if ((magic == 0x20b || magic == 0x10b) && le32 (buf + dir + 4) != 0)
        signed_image = 1;
    }
  }
  grub_file_close (file);
  grub_errno = ERR_NONE;
  return signed_image ? ERR_NONE : grub_error (ERR_TEST_FAILURE, "false");
}

/* SHA-256 (FIPS 180-4) */
struct sha256 {
  u32 h[8];
  u8 block[64];
  u32 used;
  u64 bytes;
};

static const u32 sha256_k[64] = {
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

#define ROR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))

static void sha256_block (struct sha256 *c, const u8 *p)
{
  u32 w[64], a, b, d, e, f, g, h, cc, t1, t2;
  int i;
  for (i = 0; i < 16; i++)
    w[i] = (u32) p[4 * i] << 24 | (u32) p[4 * i + 1] << 16 | (u32) p[4 * i + 2] << 8 | p[4 * i + 3];
  for (i = 16; i < 64; i++) {
    u32 s0 = ROR (w[i - 15], 7) ^ ROR (w[i - 15], 18) ^ (w[i - 15] >> 3);
    u32 s1 = ROR (w[i - 2], 17) ^ ROR (w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  a = c->h[0]; b = c->h[1]; cc = c->h[2]; d = c->h[3];
  e = c->h[4]; f = c->h[5]; g = c->h[6]; h = c->h[7];
  for (i = 0; i < 64; i++) {
    t1 = h + (ROR (e, 6) ^ ROR (e, 11) ^ ROR (e, 25)) + ((e & f) ^ (~e & g)) + sha256_k[i] + w[i];
    t2 = (ROR (a, 2) ^ ROR (a, 13) ^ ROR (a, 22)) + ((a & b) ^ (a & cc) ^ (b & cc));
    h = g; g = f; f = e; e = d + t1;
    d = cc; cc = b; b = a; a = t1 + t2;
  }
  c->h[0] += a; c->h[1] += b; c->h[2] += cc; c->h[3] += d;
  c->h[4] += e; c->h[5] += f; c->h[6] += g; c->h[7] += h;
}

static void sha256_init (struct sha256 *c)
{
  static const u32 h0[8] = { 0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19 };
  int i;
  for (i = 0; i < 8; i++)
    c->h[i] = h0[i];
  c->used = 0;
  c->bytes = 0;
}

static void sha256_write (struct sha256 *c, const u8 *p, grub_size_t n)
{
  c->bytes += n;
  while (n) {
    if (c->used == 0 && n >= 64) {
      sha256_block (c, p);
      p += 64;
      n -= 64;
      continue;
    }
    c->block[c->used++] = *p++;
    n--;
    if (c->used == 64) {
      sha256_block (c, c->block);
      c->used = 0;
    }
  }
}

static void sha256_hex (struct sha256 *c, char *out)
{
  static const char hex[] = "0123456789abcdef";
  u64 bits = c->bytes * 8;
  u8 pad = 0x80, len[8];
  int i;
  sha256_write (c, &pad, 1);
  pad = 0;
  while (c->used != 56)
    sha256_write (c, &pad, 1);
  for (i = 0; i < 8; i++)
    len[i] = (u8) (bits >> (56 - 8 * i));
  sha256_write (c, len, 8);
  for (i = 0; i < 32; i++) {
    u8 v = (u8) (c->h[i / 4] >> (24 - 8 * (i % 4)));
    out[2 * i] = hex[v >> 4];
    out[2 * i + 1] = hex[v & 15];
  }
  out[64] = 0;
}

#define HASH_CHUNK 65536

static grub_err_t cmd_sha256 (struct grub_command *cmd, int argc, char **argv)
{
  grub_file_t file;
  struct sha256 c;
  grub_ssize_t got;
  char hex[65];
  u8 *buf;
  (void) cmd;
  if (argc != 2)
    return grub_error (ERR_BAD_ARGUMENT, "tarn_sha256 FILE VAR");
  grub_env_set (argv[1], "");
  file = grub_file_open (argv[0], FILE_TYPE_ISO);
  if (!file) {
    grub_errno = ERR_NONE;
    return grub_error (ERR_TEST_FAILURE, "false");
  }
  buf = grub_malloc (HASH_CHUNK);
  if (!buf) {
    grub_file_close (file);
    return grub_error (ERR_OUT_OF_MEMORY, "out of memory");
  }
  sha256_init (&c);
  while ((got = grub_file_read (file, buf, HASH_CHUNK)) > 0)
    sha256_write (&c, buf, (grub_size_t) got);
  grub_free (buf);
  grub_file_close (file);
  if (got < 0) { /* a read error: no hash rather than the hash of a part */
    grub_errno = ERR_NONE;
    return grub_error (ERR_TEST_FAILURE, "false");
  }
  sha256_hex (&c, hex);
  grub_env_set (argv[1], hex);
  return ERR_NONE;
}

static int is_hex (u8 ch)
{
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

#define SUMS_MAX 262144

/* Looks through a checksum file for the line of NAME; a file of one bare hash gives that hash. */
static grub_err_t cmd_sumfor (struct grub_command *cmd, int argc, char **argv)
{
  grub_file_t file;
  grub_ssize_t got;
  u8 *text;
  char hash[65];
  grub_size_t len, pos, i, n, lines = 0, bare = 0;
  int found = 0;
  (void) cmd;
  if (argc != 3)
    return grub_error (ERR_BAD_ARGUMENT, "tarn_sumfor SUMS NAME VAR");
  grub_env_set (argv[2], "");
  file = grub_file_open (argv[0], FILE_TYPE_ISO);
  if (!file) {
    grub_errno = ERR_NONE;
    return grub_error (ERR_TEST_FAILURE, "false");
  }
  text = grub_malloc (SUMS_MAX + 1);
  if (!text) {
    grub_file_close (file);
    return grub_error (ERR_OUT_OF_MEMORY, "out of memory");
  }
  got = grub_file_read (file, text, SUMS_MAX);
  grub_file_close (file);
  grub_errno = ERR_NONE;
  len = got > 0 ? (grub_size_t) got : 0;
  text[len] = 0;
  n = str_len (argv[1]);
  for (pos = 0; pos < len && !found;) {
    grub_size_t start = pos, end;
    while (pos < len && text[pos] != '\n')
      pos++;
    end = pos;
    pos++;
    if (end > start && text[end - 1] == '\r')
      end--;
    for (i = 0; start + i < end && is_hex (text[start + i]); i++)
      ;
    if (i != 64)
      continue;
    lines++;
    for (i = 0; i < 64; i++) {
      u8 ch = text[start + i];
      hash[i] = (char) (ch >= 'A' && ch <= 'F' ? ch - 'A' + 'a' : ch);
    }
    hash[64] = 0;
    start += 64;
    if (start == end) {
      bare++;
      if (lines == 1)
        grub_env_set (argv[2], hash);
      continue;
    }
    if (text[start] != ' ' && text[start] != '\t')
      continue;
    while (start < end && (text[start] == ' ' || text[start] == '\t'))
      start++;
    if (start < end && text[start] == '*')
      start++;
    if (start + 2 <= end && text[start] == '.' && text[start + 1] == '/')
      start += 2;
    if (end - start == n) {
      for (i = 0; i < n && text[start + i] == (u8) argv[1][i]; i++)
        ;
      if (i == n) {
        grub_env_set (argv[2], hash);
        found = 1;
      }
    }
  }
  grub_free (text);
  if (found || (lines == 1 && bare == 1))
    return ERR_NONE;
  grub_env_set (argv[2], "");
  return grub_error (ERR_TEST_FAILURE, "false");
}

/* An ISO's own kernel parameters, read from its boot configuration, so that a live system booted
 * another way keeps them.  The words go onto the kernel command line of a kernel this menu starts:
 * only plain words pass, and none that could override what the menu itself passes. */
#define ARGS_FILE_MAX 262144
#define ARGS_OUT_MAX 1024

static int char_lower (int c)
{
  return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

/* WORD (LEN bytes) equals TEXT, letters in any case */
static int word_is (const char *word, grub_size_t len, const char *text)
{
  grub_size_t i;
  for (i = 0; i < len && text[i]; i++)
    if (char_lower ((u8) word[i]) != char_lower ((u8) text[i]))
      return 0;
  return i == len && !text[i];
}

static int word_has (const char *word, grub_size_t len, const char *mark)
{
  grub_size_t n = str_len (mark), i, j;
  if (n == 0 || n > len)
    return 0;
  for (i = 0; i + n <= len; i++) {
    for (j = 0; j < n && word[i + j] == mark[j]; j++)
      ;
    if (j == n)
      return 1;
  }
  return 0;
}

/* The length of the parameter's name: the bytes before '=' (all of them when there is none). */
static grub_size_t param_name_len (const char *word, grub_size_t len)
{
  grub_size_t i;
  for (i = 0; i < len && word[i] != '='; i++)
    ;
  return i;
}

static int param_kept (const char *word, grub_size_t len, int ndrop, char **drop)
{
  static const char *const never[] = { "initrd", "BOOT_IMAGE", "rdinit" };
  grub_size_t i, name = param_name_len (word, len);
  int d;
  if (len == 0 || name == 0)
    return 0;
  for (i = 0; i < len; i++) {
    u8 c = (u8) word[i];
    if (c < 0x21 || c > 0x7e || c == '$' || c == '"' || c == '\'' || c == '\\' || c == '`' ||
        c == ';' || c == '{' || c == '}' || c == '|' || c == '&' || c == '<' || c == '>')
      return 0;
  }
  for (d = 0; d < 3; d++)
    if (word_is (word, name, never[d]))
      return 0;
  if (name >= 9 && word_is (word, 9, "tarnwick."))
    return 0;
  for (d = 0; d < ndrop; d++)
    if (word_is (word, name, drop[d]))
      return 0;
  return 1;
}

/* The words of one line: blanks separate them, double quotes group blanks into a word (and stay
 * part of it, so that such a word is not kept). Returns the number found, at most MAX. */
static int line_words (const char *line, grub_size_t len, const char **start, grub_size_t *wlen,
                       int max)
{
  grub_size_t i = 0, s;
  int n = 0, quoted;
  while (i < len && n < max) {
    while (i < len && (line[i] == ' ' || line[i] == '\t'))
      i++;
    if (i >= len)
      break;
    s = i;
    quoted = 0;
    while (i < len && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '"')
        quoted = !quoted;
      i++;
    }
    start[n] = line + s;
    wlen[n] = i - s;
    n++;
  }
  return n;
}

#define LINE_WORDS 128

static grub_err_t cmd_kernel_args (struct grub_command *cmd, int argc, char **argv)
{
  grub_file_t file;
  grub_ssize_t got;
  char *text, *out;
  const char *words[LINE_WORDS];
  grub_size_t wlen[LINE_WORDS], len, pos, used;
  int found = 0, n, w, first;
  (void) cmd;
  if (argc < 3)
    return grub_error (ERR_BAD_ARGUMENT, "tarn_kernel_args FILE MARK VAR [DROP...]");
  grub_env_set (argv[2], "");
  file = grub_file_open (argv[0], FILE_TYPE_ISO);
  if (!file) {
    grub_errno = ERR_NONE;
    return grub_error (ERR_TEST_FAILURE, "false");
  }
  text = grub_malloc (ARGS_FILE_MAX + 1);
  out = grub_malloc (ARGS_OUT_MAX + 1);
  if (!text || !out) {
    grub_free (text);
    grub_free (out);
    grub_file_close (file);
    return grub_error (ERR_OUT_OF_MEMORY, "out of memory");
  }
  got = grub_file_read (file, text, ARGS_FILE_MAX);
  grub_file_close (file);
  grub_errno = ERR_NONE;
  len = got > 0 ? (grub_size_t) got : 0;
  text[len] = 0;
  out[0] = 0;
  for (pos = 0; pos < len && !found;) {
    grub_size_t s = pos, e;
    while (pos < len && text[pos] != '\n')
      pos++;
    e = pos++;
    if (e > s && text[e - 1] == '\r')
      e--;
    n = line_words (text + s, e - s, words, wlen, LINE_WORDS);
    if (n < 1 || words[0][0] == '#')
      continue;
    for (w = 1; w < n && !word_has (words[w], wlen[w], argv[1]); w++)
      ;
    if (w == n)
      continue;
    found = 1;
    first = 1;
    if (word_is (words[0], wlen[0], "linux") || word_is (words[0], wlen[0], "linuxefi") ||
        word_is (words[0], wlen[0], "linux16"))
      first = 2;
    used = 0;
    for (w = first; w < n; w++) {
      if (!param_kept (words[w], wlen[w], argc - 3, argv + 3))
        continue;
      if (used + wlen[w] + 1 > ARGS_OUT_MAX)
        break; /* the rest would make the line longer than any real one */
      if (used)
        out[used++] = ' ';
      mem_copy (out + used, words[w], wlen[w]);
      used += wlen[w];
    }
    out[used] = 0;
  }
  grub_free (text);
  if (found)
    grub_env_set (argv[2], out);
  grub_free (out);
  return found ? ERR_NONE : grub_error (ERR_TEST_FAILURE, "false");
}

static grub_err_t cmd_wait_key (struct grub_command *cmd, int argc, char **argv)
{
  u64 limit = 30, until;
  const char *p;
  (void) cmd;
  if (argc == 1)
    for (limit = 0, p = argv[0]; *p >= '0' && *p <= '9' && limit < 100000; p++)
      limit = limit * 10 + (u64) (*p - '0');
  until = grub_get_time_ms () + limit * 1000;
  while (grub_get_time_ms () < until) {
    if (grub_getkey_noblock () != 0) /* GRUB_TERM_NO_KEY */
      return ERR_NONE;
    grub_millisleep (10);
  }
  return ERR_NONE;
}

/* The menu's listing: the per-file work of the search and of the entries, one command each
 * instead of a few script commands per file (each of which costs milliseconds under emulation). */

/* Sets VAR to its list with one item more: the concatenation of the count texts of parts. */
static grub_err_t list_append (const char *var, const char *const *parts, int count)
{
  const char *list = grub_env_get (var);
  grub_size_t len;
  char *text, *p;
  int i;
  if (!list || !*list)
    list = "|";
  len = str_len (list) + 2;
  for (i = 0; i < count; i++)
    len += str_len (parts[i]);
  text = grub_malloc (len);
  if (!text)
    return grub_error (ERR_OUT_OF_MEMORY, "out of memory");
  p = put_str (text, list);
  for (i = 0; i < count; i++)
    p = put_str (p, parts[i]);
  *p++ = '|';
  *p = 0;
  grub_env_set (var, text);
  grub_free (text);
  return ERR_NONE;
}

static u8 lower (u8 ch)
{
  return ch >= 'A' && ch <= 'Z' ? (u8) (ch - 'A' + 'a') : ch;
}

/* Whether name ends in tail; the first fold bytes of tail match in any case. */
static int ends_with (const char *name, const char *tail, grub_size_t fold)
{
  grub_size_t n = str_len (name), t = str_len (tail), i;
  if (n < t)
    return 0;
  name += n - t;
  for (i = 0; i < t; i++)
    if (i < fold ? lower ((u8) name[i]) != (u8) tail[i] : name[i] != tail[i])
      return 0;
  return 1;
}

/* tarn_sift FILE LIST SUMS [PERSISTS]: FILE ("(device)/path") as the search meets it.  A path
 * holding "|" or ":" is left out (exFAT and Windows forbid both; it would split the lists), a .iso
 * file (any case) goes into the list in LIST, a checksum file (NAME.iso.sha256, SHA256SUMS) into
 * SUMS, a persistence file (NAME.persist) into PERSISTS when that is given: true then.  False for
 * anything else, which the menu then tests for a folder. */
static grub_err_t cmd_sift (struct grub_command *cmd, int argc, char **argv)
{
  const char *path, *p;
  (void) cmd;
  if (argc != 3 && argc != 4)
    return grub_error (ERR_BAD_ARGUMENT, "tarn_sift FILE LIST SUMS [PERSISTS]");
  if (argv[0][0] != '(')
    return ERR_NONE;
  for (path = argv[0] + 1; *path && *path != ')'; path++)
    ;
  if (!*path)
    return ERR_NONE;
  path++;
  for (p = path; *p; p++)
    if (*p == '|' || *p == ':')
      return ERR_NONE;
  if (ends_with (path, ".iso", 4))
    return list_append (argv[1], &path, 1);
  if (ends_with (path, ".iso.sha256", 4) || ends_with (path, "/SHA256SUMS", 0))
    return list_append (argv[2], &path, 1);
  if (argc == 4 && ends_with (path, ".persist", 0))
    return list_append (argv[3], &path, 1);
  return grub_error (ERR_TEST_FAILURE, "false");
}

/* tarn_add_entry ENTRIES ISO SIZE HOW: appends the menu's entry "iso:ISO:SIZE:HOW" to the list
 * in ENTRIES. */
static grub_err_t cmd_add_entry (struct grub_command *cmd, int argc, char **argv)
{
  const char *parts[6];
  (void) cmd;
  if (argc != 4)
    return grub_error (ERR_BAD_ARGUMENT, "tarn_add_entry ENTRIES ISO SIZE HOW");
  parts[0] = "iso:";
  parts[1] = argv[1];
  parts[2] = ":";
  parts[3] = argv[2];
  parts[4] = ":";
  parts[5] = argv[3];
  return list_append (argv[0], parts, 6);
}

/* tarn_add_sum ENTRIES ISO SUMS: when the list in SUMS holds ISO.sha256, or else SHA256SUMS of
 * ISO's folder, appends the entry "sum:ISO:THAT_FILE" to the list in ENTRIES. */
static grub_err_t cmd_add_sum (struct grub_command *cmd, int argc, char **argv)
{
  const char *sums, *iso, *parts[4];
  char *name, *p;
  grub_size_t n, dir;
  grub_err_t err = ERR_NONE;
  (void) cmd;
  if (argc != 3)
    return grub_error (ERR_BAD_ARGUMENT, "tarn_add_sum ENTRIES ISO SUMS");
  iso = argv[1];
  sums = grub_env_get (argv[2]);
  if (!sums)
    return ERR_NONE;
  n = str_len (iso);
  for (dir = n; dir > 0 && iso[dir - 1] != '/'; dir--)
    ;
  name = grub_malloc (n + 16);
  if (!name)
    return grub_error (ERR_OUT_OF_MEMORY, "out of memory");
  p = put_str (name, iso);
  *put_str (p, ".sha256") = 0;
  if (!list_has (sums, name) && dir > 0) {
    mem_copy (name, iso, dir);
    *put_str (name + dir, "SHA256SUMS") = 0;
  }
  if (list_has (sums, name)) {
    parts[0] = "sum:";
    parts[1] = iso;
    parts[2] = ":";
    parts[3] = name;
    err = list_append (argv[0], parts, 4);
  }
  grub_free (name);
  return err;
}

/* tarn_next_entry VAR: moves the first entry of the list in VAR into variables: tarn_entry_kind
 * "iso" with tarn_iso, tarn_size and tarn_how of "iso:ISO:SIZE:HOW", "persist" with tarn_iso and
 * tarn_size of "persist:ISO:SIZE", "sum" with tarn_iso, tarn_sum and tarn_sum_name (its last
 * part) of "sum:ISO:FILE", empty for an item of none of these forms; false when VAR holds no
 * item. */
static grub_err_t cmd_next_entry (struct grub_command *cmd, int argc, char **argv)
{
  const char *list, *start, *end;
  char *item, *f1, *f2, *f3, *p;
  grub_size_t len;
  (void) cmd;
  if (argc != 1)
    return grub_error (ERR_BAD_ARGUMENT, "tarn_next_entry VAR");
  list = grub_env_get (argv[0]);
  if (!list)
    return grub_error (ERR_TEST_FAILURE, "false");
  for (start = list; *start == '|'; start++)
    ;
  if (!*start)
    return grub_error (ERR_TEST_FAILURE, "false");
  for (end = start; *end && *end != '|'; end++)
    ;
  len = (grub_size_t) (end - start);
  item = grub_malloc (len + 1);
  if (!item)
    return grub_error (ERR_OUT_OF_MEMORY, "out of memory");
  mem_copy (item, start, len);
  item[len] = 0;
  /* the rest first: setting VAR frees the text it lies in */
  {
    grub_size_t rest = str_len (end);
    char *copy = grub_malloc (rest + 2);
    if (!copy) {
      grub_free (item);
      return grub_error (ERR_OUT_OF_MEMORY, "out of memory");
    }
    mem_copy (copy, *end ? end : "|", *end ? rest + 1 : 2);
    grub_env_set (argv[0], copy);
    grub_free (copy);
  }
  grub_env_set ("tarn_entry_kind", "");
  /* the kind, then the path up to the next ":" */
  for (f1 = item; *f1 && *f1 != ':'; f1++)
    ;
  if (*f1)
    *f1++ = 0;
  for (f2 = f1; *f2 && *f2 != ':'; f2++)
    ;
  if (*f2 == ':') {
    *f2++ = 0;
    if (item[0] == 'p' && item[1] == 'e' && item[2] == 'r' && item[3] == 's' && item[4] == 'i' &&
        item[5] == 's' && item[6] == 't' && item[7] == 0) {
      grub_env_set ("tarn_iso", f1);
      grub_env_set ("tarn_size", f2);
      grub_env_set ("tarn_entry_kind", "persist");
    } else if (item[0] == 'i' && item[1] == 's' && item[2] == 'o' && item[3] == 0) {
      for (f3 = f2; *f3 && *f3 != ':'; f3++)
        ;
      if (*f3 == ':') {
        *f3++ = 0;
        grub_env_set ("tarn_iso", f1);
        grub_env_set ("tarn_size", f2);
        grub_env_set ("tarn_how", f3);
        grub_env_set ("tarn_entry_kind", "iso");
      }
    } else if (item[0] == 's' && item[1] == 'u' && item[2] == 'm' && item[3] == 0) {
      for (p = f3 = f2; *p; p++)
        if (*p == '/')
          f3 = p + 1;
      grub_env_set ("tarn_iso", f1);
      grub_env_set ("tarn_sum", f2);
      grub_env_set ("tarn_sum_name", f3);
      grub_env_set ("tarn_entry_kind", "sum");
    }
  }
  grub_free (item);
  return ERR_NONE;
}

static struct grub_command *cmds[13];

void grub_mod_init (struct grub_dl *mod)
{
  (void) mod;
  cmds[0] = grub_register_command_prio ("tarn_isoinfo", cmd_isoinfo, "FILE",
                                        "Read the size and El Torito boot entries of an ISO file.", 0);
  cmds[1] = grub_register_command_prio ("tarn_sort", cmd_sort, "VAR",
                                        "Sort the list |a|b|c| in VAR by bytes.", 0);
  cmds[2] = grub_register_command_prio ("tarn_pop", cmd_pop, "VAR ITEM",
                                        "Move the first item of the list in VAR into ITEM.", 0);
  cmds[3] = grub_register_command_prio ("tarn_has", cmd_has, "VAR ITEM",
                                        "Test whether ITEM is an item of the list in VAR.", 0);
  cmds[4] = grub_register_command_prio ("tarn_pesigned", cmd_pesigned, "FILE",
                                        "Test whether an EFI program carries a signature.", 0);
  cmds[5] = grub_register_command_prio ("tarn_sha256", cmd_sha256, "FILE VAR",
                                        "Set VAR to the SHA-256 of FILE.", 0);
  cmds[6] = grub_register_command_prio ("tarn_sumfor", cmd_sumfor, "SUMS NAME VAR",
                                        "Set VAR to the hash a checksum file gives for NAME.", 0);
  cmds[7] = grub_register_command_prio ("tarn_wait_key", cmd_wait_key, "[SECONDS]",
                                        "Wait for a key press, at most SECONDS (30).", 0);
  cmds[8] = grub_register_command_prio ("tarn_sift", cmd_sift, "FILE LIST SUMS",
                                        "Sort a file the search meets into the ISO or checksum list.", 0);
  cmds[9] = grub_register_command_prio ("tarn_add_entry", cmd_add_entry, "ENTRIES ISO SIZE HOW",
                                        "Append an ISO's menu entry to the list in ENTRIES.", 0);
  cmds[10] = grub_register_command_prio ("tarn_next_entry", cmd_next_entry, "VAR",
                                         "Move the first menu entry of the list in VAR into variables.", 0);
  cmds[11] = grub_register_command_prio ("tarn_add_sum", cmd_add_sum, "ENTRIES ISO SUMS",
                                         "Append the checksum entry of an ISO to the list in ENTRIES.", 0);
  cmds[12] = grub_register_command_prio ("tarn_kernel_args", cmd_kernel_args, "FILE MARK VAR [DROP...]",
                                         "Set VAR to the kernel parameters of a boot configuration's line.", 0);
}

void grub_mod_fini (void)
{
  int i;
  for (i = 0; i < 13; i++)
    if (cmds[i])
      grub_unregister_command (cmds[i]);
}
