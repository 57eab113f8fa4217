// The boot menu's GRUB module tarniso, run on the host: its source is compiled here against a
// stand-in of the few GRUB kernel functions it calls (files are host files, the environment is a
// map), so the catalog reading, sizes, sorting, checksums and signature test are checked on
// files the test writes (and on Debian's ipxe.iso when it is installed).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

// The environment the module sees. grub_env_set writes it, env() reads results back, and some
// tests put lists straight into it. Nothing empties it between tests, so a value stays until the
// next command or test replaces it.
std::map<std::string, std::string> g_env;
struct Command {
  int (*func)(void *cmd, int argc, char **argv);
};
// Filled when grub_mod_init registers the commands, then searched by run(). Inserting into a
// std::map leaves its other elements in place, so the pointers handed back at registration stay
// valid.
std::map<std::string, Command> g_commands;

// The handle behind the module's void pointers. The size is measured once at opening and bounds
// later seeks.
struct HostFile {
  FILE *f;
  uint64_t size;
};

}  // namespace

extern "C" {
// run() sets this to 0 before each command, so an error left by one command cannot influence the
// next.
int grub_errno = 0;

// Finds the size by going to the end of the file, then goes back so that the first read starts at
// byte 0. A file that cannot be opened gives null and leaves grub_errno alone. The handle belongs
// to the caller until grub_file_close deletes it.
void *grub_file_open(const char *name, int) {
  FILE *f = std::fopen(name, "rb");
  if (!f) return nullptr;
  std::fseek(f, 0, SEEK_END);
  auto *h = new HostFile{f, static_cast<uint64_t>(ftello(f))};
  std::fseek(f, 0, SEEK_SET);
  return h;
}
// Reads from the current position and returns the bytes really read: fewer than len near the end
// of the file, 0 at the end.
long grub_file_read(void *file, void *buf, size_t len) {
  auto *h = static_cast<HostFile *>(file);
  return static_cast<long>(std::fread(buf, 1, len, h->f));
}
// Returns the position before the move, not the new one. An offset equal to the size is accepted,
// and a read there gives 0 bytes; a larger one leaves the position as it was.
uint64_t grub_file_seek(void *file, uint64_t offset) {
  auto *h = static_cast<HostFile *>(file);
  if (offset > h->size) {  // as GRUB: "attempt to seek outside of the file"
    grub_errno = 9;
    return static_cast<uint64_t>(-1);
  }
  uint64_t old = static_cast<uint64_t>(ftello(h->f));
  fseeko(h->f, static_cast<off_t>(offset), SEEK_SET);
  return old;
}
int grub_file_close(void *file) {
  auto *h = static_cast<HostFile *>(file);
  std::fclose(h->f);
  delete h;
  return 0;
}
// Both strings are copied into the map, so the caller may reuse or free its buffers afterwards.
int grub_env_set(const char *name, const char *val) {
  g_env[name] = val;
  return 0;
}
// The pointer leads into the string held by g_env, so it must not be used after that variable is
// set again. An unset variable gives null.
const char *grub_env_get(const char *name) {
  auto it = g_env.find(name);
  return it == g_env.end() ? nullptr : it->second.c_str();
}
void *grub_malloc(size_t size) { return std::malloc(size); }
void grub_free(void *p) { std::free(p); }
int grub_error(int n, const char *, ...) {
  grub_errno = n;
  return n;
}
void *grub_register_command_prio(const char *name, int (*func)(void *, int, char **), const char *,
                                 const char *, int) {
  g_commands[name] = Command{func};
  return &g_commands[name];
}
void grub_unregister_command(void *) {}
int grub_getkey_noblock(void) { return 13; }
void grub_millisleep(uint32_t) {}
// The clock stands still and grub_millisleep returns at once, so the module never sees time pass.
uint64_t grub_get_time_ms(void) { return 0; }
void grub_mod_init(void *mod);
}

namespace {

// Runs a command of the module; true when it succeeded (GRUB's "true").
bool run(std::vector<std::string> args) {
  // The commands are registered once per process, by whichever test runs first, so the tests do
  // not depend on their order.
  static bool loaded = false;
  if (!loaded) {
    grub_mod_init(nullptr);
    loaded = true;
  }
  // The pointers lead into args, which is this function's own copy, so they stay good for the
  // whole call. args[0] only selects the command: {"tarn_has", "l", "alph"} arrives as argc 2 with
  // "l" first.
  std::vector<char *> argv;
  for (size_t i = 1; i < args.size(); i++) argv.push_back(args[i].data());
  grub_errno = 0;
  // at() throws for a name that was never registered, so a misspelt command is not mistaken for
  // one that returned false.
  int rc = g_commands.at(args[0]).func(nullptr, static_cast<int>(argv.size()), argv.data());
  return rc == 0;
}

// Keeps a variable that was never set apart from one set to the empty string, which several tests
// expect as a result.
std::string env(const char *name) {
  auto it = g_env.find(name);
  return it == g_env.end() ? "<unset>" : it->second;
}

// Writes little-endian whatever the host's byte order; put32 does the same for four bytes.
void put16(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = (v >> 8) & 0xFF;
}
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = (v >> (8 * i)) & 0xFF;
}

// The two units differ by a factor of 4: an image at rba 30 starts at 512-byte sector 120.
struct Entry {
  uint8_t indicator;  // 0x88 bootable
  uint32_t rba;       // image, ISO sectors
  uint16_t count;     // 512-byte sectors
};
struct Section {
  uint8_t platform;
  std::vector<Entry> entries;
  // Puts an extension record behind the section's first entry. It is not included in the entry
  // count of the section header, so a reader has to step over it without counting it.
  bool extension_after_first;
};

// An ISO image of `sectors` ISO sectors: primary volume descriptor, El Torito boot record with its
// catalog at sector 20, and the FAT boot sector of an EFI image when fat_rba is not 0.
std::vector<uint8_t> make_iso(uint32_t sectors, uint8_t platform, Entry def, std::vector<Section> sections,
                              bool good_checksum = true, uint32_t catalog = 20, uint32_t fat_rba = 0,
                              uint32_t fat_sectors = 0) {
  // The descriptors at sectors 16 and 17 are written without a bounds check, so an image needs at
  // least 18 sectors.
  std::vector<uint8_t> b(static_cast<size_t>(sectors) * 2048, 0);
  uint8_t *pvd = &b[16 * 2048];
  pvd[0] = 1;
  std::memcpy(pvd + 1, "CD001", 5);
  uint8_t *br = &b[17 * 2048];
  br[0] = 0;
  std::memcpy(br + 1, "CD001", 5);
  br[6] = 1;
  std::memcpy(br + 7, "EL TORITO SPECIFICATION", 23);
  put32(b, 17 * 2048 + 0x47, catalog);
  // A catalog outside the image is not written, though the boot record already points to it. With
  // 64 sectors and catalog 900 the pointer leads past the end of the file, as one test case needs.
  if (static_cast<size_t>(catalog) * 2048 + 2048 <= b.size()) {
    size_t c = static_cast<size_t>(catalog) * 2048;
    b[c] = 1;
    b[c + 1] = platform;
    b[c + 30] = 0x55;
    b[c + 31] = 0xAA;
    // The sixteen 16-bit words of the validation entry must add up to 0 modulo 65536. The checksum
    // field is still 0 while summing. For platform 0 the sum is 0x0001 + 0xAA55 = 0xAA56, so
    // 0x55AA is stored; flipping its lowest bit then spoils the total by one.
    uint32_t sum = 0;
    for (int i = 0; i < 32; i += 2) sum += b[c + i] | (b[c + i + 1] << 8);
    put16(b, c + 28, (0x10000 - (sum & 0xFFFF)) & 0xFFFF);
    if (!good_checksum) b[c + 28] ^= 1;
    auto put_entry = [&](size_t at, const Entry &e) {
      b[at] = e.indicator;
      put16(b, at + 6, e.count);
      put32(b, at + 8, e.rba);
    };
    put_entry(c + 32, def);
    // Records are 32 bytes each: the validation entry, the default entry, then the sections from
    // byte 64 on.
    size_t at = c + 64;
    for (size_t s = 0; s < sections.size(); s++) {
      // 0x91 marks the last section header, 0x90 one that another header follows.
      b[at] = s + 1 == sections.size() ? 0x91 : 0x90;
      b[at + 1] = sections[s].platform;
      put16(b, at + 2, static_cast<uint32_t>(sections[s].entries.size()));
      at += 32;
      for (size_t e = 0; e < sections[s].entries.size(); e++) {
        put_entry(at, sections[s].entries[e]);
        at += 32;
        if (e == 0 && sections[s].extension_after_first) {
          b[at] = 0x44;
          at += 32;
        }
      }
    }
  }
  if (fat_rba) {
    size_t f = static_cast<size_t>(fat_rba) * 2048;
    put16(b, f + 11, 512);
    // A total that does not fit into 16 bits goes into the 32-bit field at 32, and the field at 19
    // stays 0 to say so.
    if (fat_sectors < 65536) put16(b, f + 19, fat_sectors);
    else put32(b, f + 32, fat_sectors);
    b[f + 510] = 0x55;
    b[f + 511] = 0xAA;
  }
  return b;
}

// The stream is a temporary, closed at the end of the statement, so the bytes are written out
// before a command opens the path. An existing file of that name is replaced.
std::string write_file(const tarn_test::TempDir &dir, const std::string &name, const std::vector<uint8_t> &bytes) {
  std::string path = dir.path() + "/" + name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

// The EFI value is start+length in 512-byte sectors. The start is rba * 4, so 40 gives 160. A FAT
// volume that says it has 40 sectors outweighs an entry count of 1, giving 160+40. An image at
// sector 60 of 64 has 4 ISO sectors left, so its 4000 are cut to 16.
TEST(TarnIso, BootCatalogEntries) {
  tarn_test::TempDir dir;
  struct Case {
    const char *name;
    std::vector<uint8_t> iso;
    const char *bios;
    const char *efi;
  } cases[] = {
      {"BIOS default entry only", make_iso(64, 0, {0x88, 30, 4}, {}), "yes", ""},
      {"UEFI default entry only (the validation entry names UEFI)",
       make_iso(64, 0xEF, {0x88, 30, 8}, {}), "no", "120+8"},
      {"BIOS default, UEFI section with an extension entry, FAT larger than the count",
       make_iso(64, 0, {0x88, 30, 4}, {{0xEF, {{0x88, 40, 1}}, true}}, true, 20, 40, 40), "yes", "160+40"},
      {"non-bootable entries count for nothing",
       make_iso(64, 0, {0x00, 30, 4}, {{0xEF, {{0x00, 40, 4}, {0x88, 44, 4}}, false}}), "no", "176+4"},
      {"an image reaching past the end of the file is cut at the end",
       make_iso(64, 0xEF, {0x88, 60, 0}, {}, true, 20, 60, 4000), "no", "240+16"},
      {"a catalog with a bad checksum is no catalog", make_iso(64, 0, {0x88, 30, 4}, {}, false), "", ""},
      {"a catalog beyond the end of the file is no catalog", make_iso(64, 0, {0x88, 30, 4}, {}, true, 900), "", ""},
  };
  // The cases share one file name and one environment, so an expected "" also shows that the
  // command clears what the case before it left.
  for (const auto &c : cases) {
    std::string path = write_file(dir, "case.iso", c.iso);
    ASSERT_TRUE(run({"tarn_isoinfo", path})) << c.name;
    EXPECT_EQ(env("tarn_iso_9660"), "yes") << c.name;
    EXPECT_EQ(env("tarn_iso_bios"), c.bios) << c.name;
    EXPECT_EQ(env("tarn_iso_efi"), c.efi) << c.name;
  }
}

// One byte counts as a whole KiB, while larger units are cut, not rounded: 4 GiB and 700 MiB are
// about 4.68 GiB and read "4.6 GiB".
TEST(TarnIso, SizesAndFilesThatAreNoIso) {
  tarn_test::TempDir dir;
  struct Case {
    uint64_t size;
    const char *text;
  } cases[] = {{0, "0 KiB"}, {1, "1 KiB"}, {5 * 1048576ull + 7, "5 MiB"}, {1536ull << 20, "1.5 GiB"},
               {(4ull << 30) + (700ull << 20), "4.6 GiB"}};
  for (const auto &c : cases) {
    std::string path = dir.path() + "/sparse.iso";
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    // Extending an empty file this way fills it with zeros that need not take up disk space, so
    // sizes above 4 GiB are cheap to test. Zeros hold no volume descriptor, hence the "no" below.
    ASSERT_EQ(ftruncate(fileno(f), static_cast<off_t>(c.size)), 0);
    std::fclose(f);
    ASSERT_TRUE(run({"tarn_isoinfo", path})) << c.size;
    EXPECT_EQ(env("tarn_iso_size"), c.text) << c.size;
    EXPECT_EQ(env("tarn_iso_9660"), "no") << c.size;
    EXPECT_EQ(env("tarn_iso_bios"), "") << c.size;
  }
  EXPECT_FALSE(run({"tarn_isoinfo", dir.path() + "/missing.iso"}));
}

TEST(TarnIso, DebiansIpxeIso) {
  const char *path = "/usr/lib/ipxe/ipxe.iso";
  if (FILE *f = std::fopen(path, "rb")) std::fclose(f);
  else GTEST_SKIP() << path << " is not installed (package ipxe)";
  ASSERT_TRUE(run({"tarn_isoinfo", path}));
  // as xorriso -report_el_torito shows it: BIOS image at 466, UEFI image /efi.img at 34, 1728 blocks
  EXPECT_EQ(env("tarn_iso_bios"), "yes");
  // The start is ISO sector 34 * 4 = 136; the length is already in 512-byte blocks.
  EXPECT_EQ(env("tarn_iso_efi"), "136+1728");
  EXPECT_EQ(env("tarn_iso_size"), "2 MiB");
}

TEST(TarnIso, SortPopAndMembership) {
  g_env["l"] = "|zeta|/x/y|\xc3\xa9t\xc3\xa9|alpha b|alpha|Beta|alpha|";
  ASSERT_TRUE(run({"tarn_sort", "l"}));
  EXPECT_EQ(env("l"), "|/x/y|Beta|alpha|alpha|alpha b|zeta|\xc3\xa9t\xc3\xa9|");
  EXPECT_TRUE(run({"tarn_has", "l", "alpha b"}));
  EXPECT_FALSE(run({"tarn_has", "l", "alph"}));
  EXPECT_FALSE(run({"tarn_has", "l", "lpha"}));
  std::vector<std::string> items;
  while (run({"tarn_pop", "l", "item"})) items.push_back(env("item"));
  EXPECT_EQ(items, (std::vector<std::string>{"/x/y", "Beta", "alpha", "alpha", "alpha b", "zeta", "\xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(env("l"), "|");
  // Lists without the outer bars come back with them: the result is longer than the list (the
  // sanitizer build sees a write past the result's buffer).
  const struct {
    const char *list, *sorted;
  } bare[] = {{"b|a", "|a|b|"}, {"a", "|a|"}, {"|b||a", "|a|b|"}, {"c|b|", "|b|c|"}};
  for (const auto &c : bare) {
    g_env["s"] = c.list;
    EXPECT_TRUE(run({"tarn_sort", "s"})) << c.list;
    EXPECT_EQ(env("s"), c.sorted) << c.list;
  }
  g_env["e"] = "|";
  EXPECT_TRUE(run({"tarn_sort", "e"}));
  EXPECT_EQ(env("e"), "|");
  EXPECT_FALSE(run({"tarn_pop", "e", "item"}));
  EXPECT_FALSE(run({"tarn_pop", "unset_list", "item"}));
}

// The menu's listing: what the search keeps of the names it meets, the entries of each ISO with
// its checksum file, and the entries taken apart again for the menu.
TEST(TarnIso, MenuListing) {
  const struct {
    const char *file;
    bool taken;  // true: sorted out (listed or left out); false: the menu tests for a folder
    const char *list, *sums;
  } names[] = {
      {"(hd0,1)/a.iso", true, "|/a.iso|", "|"},
      {"(hd0,1)/d/B.IsO", true, "|/d/B.IsO|", "|"},
      {"(hd0,1)/a.iso.sha256", true, "|", "|/a.iso.sha256|"},
      {"(hd0,1)/x/B.ISO.sha256", true, "|", "|/x/B.ISO.sha256|"},
      {"(hd0,1)/x/SHA256SUMS", true, "|", "|/x/SHA256SUMS|"},
      {"(hd0,1)/x/sha256sums", false, "|", "|"},
      {"(hd0,1)/a.iso.SHA256", false, "|", "|"},
      {"(hd0,1)/a|b.iso", true, "|", "|"},
      {"(hd0,1)/a:b.iso", true, "|", "|"},
      {"(hd0,1)/iso", false, "|", "|"},
      {"(hd0,1)/folder", false, "|", "|"},
      {"(hd0,1)/x/live.persist", false, "|", "|"},  // without a third list; with one below
      {"(hd0,1).iso", true, "|.iso|", "|"},
      {"/no/device.iso", true, "|", "|"},
      {"(hd0,1/a.iso", true, "|", "|"},
  };
  for (const auto &n : names) {
    g_env["l"] = "|";
    g_env["s"] = "|";
    EXPECT_EQ(run({"tarn_sift", n.file, "l", "s"}), n.taken) << n.file;
    EXPECT_EQ(env("l"), n.list) << n.file;
    EXPECT_EQ(env("s"), n.sums) << n.file;
  }
  g_env["p"] = "|";
  EXPECT_TRUE(run({"tarn_sift", "(hd0,1)/x/live.persist", "l", "s", "p"}));
  EXPECT_EQ(env("p"), "|/x/live.persist|");
  EXPECT_FALSE(run({"tarn_sift", "(hd0,1)/x/live.PERSIST", "l", "s", "p"}));
  EXPECT_EQ(env("p"), "|/x/live.persist|");
  g_env["l"] = "|/b.iso|";
  ASSERT_TRUE(run({"tarn_sift", "(hd0,1)/a.iso", "l", "s"}));
  EXPECT_EQ(env("l"), "|/b.iso|/a.iso|");

  // the ISO's own .sha256 comes before its folder's SHA256SUMS
  g_env["s"] = "|/x/a.iso.sha256|/x/SHA256SUMS|/SHA256SUMS|";
  g_env["e"] = "|";
  for (const char *iso : {"/x/a.iso", "/x/b.iso", "/c.iso", "/y/d.iso"}) {
    ASSERT_TRUE(run({"tarn_add_entry", "e", iso, "2 MiB", "EFI loader"})) << iso;
    ASSERT_TRUE(run({"tarn_add_sum", "e", iso, "s"})) << iso;
  }
  EXPECT_EQ(env("e"),
            "|iso:/x/a.iso:2 MiB:EFI loader|sum:/x/a.iso:/x/a.iso.sha256|iso:/x/b.iso:2 MiB:EFI loader|"
            "sum:/x/b.iso:/x/SHA256SUMS|iso:/c.iso:2 MiB:EFI loader|sum:/c.iso:/SHA256SUMS|"
            "iso:/y/d.iso:2 MiB:EFI loader|");
  EXPECT_FALSE(run({"tarn_add_entry", "e", "/c.iso", "1 KiB"}));
  EXPECT_TRUE(run({"tarn_add_sum", "e", "/c.iso", "unset_sums"}));

  g_env["e"] += "junk|iso:/broken|persist:/l.iso:3 MiB|isox:/a:b:c|sum:/z.iso:/z/SHA256SUMS|";
  std::vector<std::string> seen;
  while (run({"tarn_next_entry", "e"})) {
    std::string kind = env("tarn_entry_kind");
    if (kind == "iso")
      seen.push_back("iso " + env("tarn_iso") + " (" + env("tarn_size") + ", " + env("tarn_how") + ")");
    else if (kind == "persist")
      seen.push_back("persist " + env("tarn_iso") + " (" + env("tarn_size") + ")");
    else if (kind == "sum")
      seen.push_back("sum " + env("tarn_iso") + " " + env("tarn_sum") + " " + env("tarn_sum_name"));
    else
      seen.push_back("-");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "iso /x/a.iso (2 MiB, EFI loader)", "sum /x/a.iso /x/a.iso.sha256 a.iso.sha256",
                      "iso /x/b.iso (2 MiB, EFI loader)", "sum /x/b.iso /x/SHA256SUMS SHA256SUMS",
                      "iso /c.iso (2 MiB, EFI loader)", "sum /c.iso /SHA256SUMS SHA256SUMS",
                      "iso /y/d.iso (2 MiB, EFI loader)", "-", "-", "persist /l.iso (3 MiB)", "-",
                      "sum /z.iso /z/SHA256SUMS SHA256SUMS"}));
  EXPECT_EQ(env("e"), "|");
  EXPECT_FALSE(run({"tarn_next_entry", "unset_entries"}));
}

TEST(TarnIso, Sha256AndChecksumFiles) {
  tarn_test::TempDir dir;
  // The lengths cover no data, less than one 64-byte block, and exactly 15625 blocks, where the
  // padding needs a block of its own.
  struct Vector {
    std::string data;
    const char *hex;
  } vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto &v : vectors) {
    std::string path = write_file(dir, "data", std::vector<uint8_t>(v.data.begin(), v.data.end()));
    ASSERT_TRUE(run({"tarn_sha256", path, "h"}));
    EXPECT_EQ(env("h"), v.hex) << v.data.size() << " bytes";
  }
  EXPECT_FALSE(run({"tarn_sha256", dir.path() + "/missing", "h"}));
  // A hash left over from the file before could pass for this one's, so a failed command has to
  // empty the variable.
  EXPECT_EQ(env("h"), "");

  const std::string a(64, 'a'), b(64, 'b'), c = "C" + std::string(63, 'c');
  struct Sums {
    const char *name;
    std::string text;
    const char *iso;
    const char *want;  // nullptr: no hash for it
  } sums[] = {
      {"sha256sum lines", a + "  one.iso\n" + b + "  two.iso\n", "two.iso", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
      {"binary mark, ./ and CRLF", a + " *./one.iso\r\n", "one.iso", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"upper-case hex is read as lower case", c + "  x.iso\n", "x.iso", "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"},
      {"one bare hash", a + "\n", "any.iso", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"a name that only ends like it", a + "  old-one.iso\n", "one.iso", nullptr},
      {"several bare hashes name nothing", a + "\n" + b + "\n", "one.iso", nullptr},
      {"a short hash is no hash", std::string(63, 'a') + "  one.iso\n", "one.iso", nullptr},
  };
  for (const auto &s : sums) {
    std::string path = write_file(dir, "SHA256SUMS", std::vector<uint8_t>(s.text.begin(), s.text.end()));
    bool got = run({"tarn_sumfor", path, s.iso, "w"});
    EXPECT_EQ(got, s.want != nullptr) << s.name;
    EXPECT_EQ(env("w"), s.want ? s.want : "") << s.name;
  }
}

TEST(TarnIso, SignedAndUnsignedEfiPrograms) {
  tarn_test::TempDir dir;
  // Builds the few header fields the test needs. The certificate table is entry 4 of the data
  // directories, which begin 112 bytes into a PE32+ optional header and 96 into a PE32 one; 4 * 8
  // more gives 144 and 128. The last 4 skip the entry's address to reach its size, the one field
  // that differs between the first two cases.
  auto pe = [](uint16_t magic, uint32_t cert_size) {
    std::vector<uint8_t> b(1024, 0);
    b[0] = 'M';
    b[1] = 'Z';
    put32(b, 0x3c, 0x80);
    std::memcpy(&b[0x80], "PE\0\0", 4);
    put16(b, 0x80 + 24, magic);
    put32(b, 0x80 + 24 + (magic == 0x20b ? 144 : 128) + 4, cert_size);
    return b;
  };
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    bool is_signed;
  } cases[] = {
      {"PE32+ with a certificate table", pe(0x20b, 0x300), true},
      {"PE32+ without", pe(0x20b, 0), false},
      {"PE32 with a certificate table", pe(0x10b, 0x300), true},
      {"no PE image", std::vector<uint8_t>(1024, 'x'), false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(run({"tarn_pesigned", write_file(dir, "loader.efi", c.bytes)}), c.is_signed) << c.name;
  const char *shim = "/usr/lib/shim/shimx64.efi.signed";
  // Without the shim package this check is left out, and the cases above still count.
  if (FILE *f = std::fopen(shim, "rb")) {
    std::fclose(f);
    EXPECT_TRUE(run({"tarn_pesigned", shim})) << "Debian's signed shim";
  }
}

// An ISO's own kernel parameters, as the menu passes them on to a live system it boots through the
// live add-on: the line of the configuration that marks the system, its parameters without the
// ones the menu replaces, and nothing that could steer the menu's own parameters.
TEST(TarnIso, KernelParametersOfAnIsosOwnEntry) {
  tarn_test::TempDir dir;
  const std::string arch_grub =
      "# an entry\nmenuentry \"Arch Linux install medium\" --class arch {\n"
      "    set gfxpayload=keep\n"
      "    linux /arch/boot/x86_64/vmlinuz-linux archisobasedir=arch archisosearchuuid=2024-01-01-00-00-00-00 cow_spacesize=1G\n"
      "    initrd /arch/boot/x86_64/initramfs-linux.img\n}\n"
      "menuentry \"second\" {\n  linux /arch/boot/x86_64/vmlinuz-linux archisobasedir=arch accessibility=on\n}\n";
  const std::string arch_loopback =
      "menuentry \"Arch (loop)\" {\r\n\tlinux\t/arch/boot/x86_64/vmlinuz-linux archisobasedir=arch "
      "img_dev=UUID=${archiso_img_dev_uuid} img_loop=\"${iso_path}\"\r\n}\r\n";
  const std::string syslinux =
      "LABEL arch64\nLINUX /arch/boot/x86_64/vmlinuz-linux\n"
      "INITRD /arch/boot/intel-ucode.img,/arch/boot/x86_64/initramfs-linux.img\n"
      "APPEND archisobasedir=arch archisolabel=ARCH_202401 initrd=/x.img BOOT_IMAGE=/y\n";
  const std::string casper =
      "menuentry \"Try or Install Ubuntu\" {\n\tset gfxpayload=keep\n"
      "\tlinux\t/casper/vmlinuz  file=/cdrom/preseed/ubuntu.seed maybe-ubiquity quiet splash ---\n"
      "\tinitrd\t/casper/initrd\n}\n";
  const std::string hostile =
      "linux /casper/vmlinuz rdinit=/bin/sh tarnwick.iso=/other.iso TARNWICK.DATA=1234-5678 "
      "\"a b\" x=$y init=/bin/sh;reboot ok=1 caf\xc3\xa9=1 `x` ok2\n";
  const std::string no_command = "archisobasedir=arch\n";
  const std::string long_line =
      "linux /casper/vmlinuz " + [] { std::string w; for (int i = 0; i < 200; i++) w += "param" + std::to_string(i) + "=value "; return w; }() + "\n";
  struct Case {
    const char *name;
    std::string text;
    std::vector<std::string> mark_and_drops;
    bool found;
    std::string args;
  } cases[] = {
      {"the first Arch entry, its search dropped", arch_grub, {"archisobasedir=", "archisosearchuuid", "archisodevice"},
       true, "archisobasedir=arch cow_spacesize=1G"},
      {"loopback.cfg with its own variables and CRLF", arch_loopback, {"archisobasedir=", "img_dev", "img_loop"},
       true, "archisobasedir=arch"},
      {"syslinux APPEND, its initrd= and BOOT_IMAGE= never kept", syslinux, {"archisobasedir="},
       true, "archisobasedir=arch archisolabel=ARCH_202401"},
      {"casper found by its kernel", casper, {"/casper/vmlinuz", "boot", "live-media", "iso-scan/filename"},
       true, "file=/cdrom/preseed/ubuntu.seed maybe-ubiquity quiet splash ---"},
      {"nothing that steers the menu's own parameters, no quotes, variables or shell signs", hostile,
       {"/casper/vmlinuz"}, true, "ok=1 ok2"},
      {"a mark only in the command word is no mark", no_command, {"archisobasedir="}, false, ""},
      {"no line with the mark", casper, {"archisobasedir="}, false, ""},
  };
  for (const auto &c : cases) {
    std::string path = write_file(dir, "boot.cfg", std::vector<uint8_t>(c.text.begin(), c.text.end()));
    std::vector<std::string> args = {"tarn_kernel_args", path, c.mark_and_drops[0], "a"};
    args.insert(args.end(), c.mark_and_drops.begin() + 1, c.mark_and_drops.end());
    EXPECT_EQ(run(args), c.found) << c.name;
    EXPECT_EQ(env("a"), c.args) << c.name;
  }
  std::string path = write_file(dir, "long.cfg", std::vector<uint8_t>(long_line.begin(), long_line.end()));
  ASSERT_TRUE(run({"tarn_kernel_args", path, "/casper/vmlinuz", "a"}));
  EXPECT_LE(env("a").size(), 1024u) << "the parameters are bounded";
  EXPECT_EQ(env("a").rfind("param0=value param1=value", 0), 0u) << "and kept in order";
  EXPECT_FALSE(run({"tarn_kernel_args", dir.path() + "/missing", "x", "a"}));
  EXPECT_EQ(env("a"), "");
}

}  // namespace
