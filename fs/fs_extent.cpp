// The length a volume declares in its own boot sector or superblock: exFAT's VolumeLength, NTFS's
// total sectors, the FAT BPB's total sectors, ext2/3/4's block count times block size, XFS's data
// blocks times block size, btrfs's total bytes.
#include "fs_extent.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "disk_io.h"

namespace {

const uint64_t kSector = 512;
const uint64_t kBehindBytes = 33554432; // the EFI partition that goes behind partition 1
const size_t kZeroChunk = 1048576;

uint64_t le(const uint8_t *head, size_t len, size_t at, size_t bytes)
{
    if (at + bytes > len)
        return 0;
    uint64_t v = 0;
    for (size_t i = bytes; i-- > 0;)
        v = (v << 8) | head[at + i];
    return v;
}

// Big-endian, as XFS stores its superblock.
uint64_t be(const uint8_t *head, size_t len, size_t at, size_t bytes)
{
    if (at + bytes > len)
        return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; i++)
        v = (v << 8) | head[at + i];
    return v;
}

bool power_of_two(uint64_t v)
{
    return v != 0 && (v & (v - 1)) == 0;
}

bool text_at(const uint8_t *head, size_t len, size_t at, const char *text)
{
    size_t n = strlen(text);
    return at + n <= len && memcmp(head + at, text, n) == 0;
}

// a * b, or false when it does not fit in 64 bits.
bool mul(uint64_t a, uint64_t b, uint64_t *out)
{
    if (a != 0 && b > UINT64_MAX / a)
        return false;
    *out = a * b;
    return true;
}

bool exfat_extent(const uint8_t *head, size_t len, tarn_fs_extent *out)
{
    if (!text_at(head, len, 3, "EXFAT   "))
        return false;
    uint64_t shift = le(head, len, 108, 1);
    uint64_t sectors = le(head, len, 72, 8);
    out->name = "exFAT";
    if (shift < 9 || shift > 12 || sectors == 0 || !mul(sectors, 1ULL << shift, &out->bytes))
        out->bytes = TARN_FS_LENGTH_DAMAGED;
    return true;
}

bool ntfs_extent(const uint8_t *head, size_t len, tarn_fs_extent *out)
{
    if (!text_at(head, len, 3, "NTFS    "))
        return false;
    uint64_t bps = le(head, len, 11, 2);
    uint64_t sectors = le(head, len, 40, 8);
    out->name = "NTFS";
    // The backup boot sector lies in the sector after the last one counted: the volume takes it too.
    if (bps < 256 || bps > 4096 || !power_of_two(bps) || sectors == 0 || sectors == UINT64_MAX ||
        !mul(sectors + 1, bps, &out->bytes))
        out->bytes = TARN_FS_LENGTH_DAMAGED;
    return true;
}

// A FAT BPB (section 3 of Microsoft's FAT32 File System document): the fields that every FAT volume carries,
// with the values that document allows; the cluster count gives the FAT type.
bool fat_extent(const uint8_t *head, size_t len, tarn_fs_extent *out)
{
    if (len < 512 || !((head[0] == 0xEB && head[2] == 0x90) || head[0] == 0xE9))
        return false;
    uint64_t bps = le(head, len, 11, 2);
    uint64_t spc = le(head, len, 13, 1);
    uint64_t reserved = le(head, len, 14, 2);
    uint64_t fats = le(head, len, 16, 1);
    uint64_t root_entries = le(head, len, 17, 2);
    uint64_t total16 = le(head, len, 19, 2);
    uint64_t media = le(head, len, 21, 1);
    uint64_t fat16 = le(head, len, 22, 2);
    uint64_t total32 = le(head, len, 32, 4);
    uint64_t fat32 = le(head, len, 36, 4);
    uint64_t total = total16 != 0 ? total16 : total32;
    uint64_t fat_size = fat16 != 0 ? fat16 : fat32;
    if (bps < 512 || bps > 4096 || !power_of_two(bps) || !power_of_two(spc) || spc > 128 || reserved == 0 ||
        fats == 0 || fats > 4 || total == 0 || fat_size == 0 || (media != 0xF0 && media < 0xF8))
        return false;
    uint64_t root_sectors = (root_entries * 32 + bps - 1) / bps;
    uint64_t meta = reserved + fats * fat_size + root_sectors;
    if (meta >= total)
        return false;
    uint64_t clusters = (total - meta) / spc;
    out->name = clusters < 4085 ? "FAT12" : clusters < 65525 ? "FAT16" : "FAT32";
    out->bytes = total * bps;
    return true;
}

bool ext_extent(const uint8_t *head, size_t len, tarn_fs_extent *out)
{
    const size_t sb = 1024;
    if (le(head, len, sb + 56, 2) != 0xEF53)
        return false;
    uint64_t log_block = le(head, len, sb + 24, 4);
    uint64_t blocks = le(head, len, sb + 4, 4);
    const uint64_t kIncompat64Bit = 0x80;
    if (le(head, len, sb + 0x60, 4) & kIncompat64Bit)
        blocks |= le(head, len, sb + 0x150, 4) << 32;
    out->name = "ext2/3/4";
    if (log_block > 6 || blocks == 0 || !mul(blocks, 1024ULL << log_block, &out->bytes))
        out->bytes = TARN_FS_LENGTH_DAMAGED;
    return true;
}

// The XFS superblock in the volume's first sector (struct xfs_sb of the XFS on-disk format): the
// data section is sb_dblocks blocks of sb_blocksize bytes, its internal log included; a log or
// realtime section on another device takes nothing of this partition.
bool xfs_extent(const uint8_t *head, size_t len, tarn_fs_extent *out)
{
    if (!text_at(head, len, 0, "XFSB"))
        return false;
    uint64_t block = be(head, len, 4, 4);
    uint64_t blocks = be(head, len, 8, 8);
    uint64_t block_log = be(head, len, 120, 1);
    out->name = "XFS";
    if (block < 512 || block > 65536 || !power_of_two(block) || (1ULL << (block_log & 63)) != block || blocks == 0 ||
        !mul(blocks, block, &out->bytes))
        out->bytes = TARN_FS_LENGTH_DAMAGED;
    return true;
}

// The btrfs superblock at 64 KiB (struct btrfs_super_block of the btrfs on-disk format). Its
// total_bytes counts every device of the file system; the device item it carries (dev_item at
// 0xC9) says how much of this one the file system may use. On one device the two agree; where they
// do not, the larger one is taken. A superblock that does not name its own place is none.
bool btrfs_extent(const uint8_t *head, size_t len, tarn_fs_extent *out)
{
    const size_t sb = 65536;
    if (!text_at(head, len, sb + 0x40, "_BHRfS_M"))
        return false;
    uint64_t own_place = le(head, len, sb + 0x30, 8);
    uint64_t total = le(head, len, sb + 0x70, 8);
    uint64_t devices = le(head, len, sb + 0x88, 8);
    uint64_t sector = le(head, len, sb + 0x90, 4);
    uint64_t device_bytes = le(head, len, sb + 0xC9 + 8, 8);
    out->name = "btrfs";
    out->bytes = devices > 1 ? device_bytes : (total > device_bytes ? total : device_bytes);
    if (own_place != sb || devices == 0 || sector < 512 || sector > 65536 || !power_of_two(sector) ||
        total == 0 || device_bytes == 0 || device_bytes > total)
        out->bytes = TARN_FS_LENGTH_DAMAGED;
    return true;
}

bool all_zero(const uint8_t *buf, size_t len)
{
    return len == 0 || (buf[0] == 0 && memcmp(buf, buf + 1, len - 1) == 0);
}

// Every sector of disk either zeros or the sector at the same place of image (null: zeros only).
bool zero_or_image(const uint8_t *disk, const uint8_t *image, size_t len)
{
    for (size_t at = 0; at < len; at += kSector)
        if (!all_zero(disk + at, kSector) && !(image && memcmp(disk + at, image + at, kSector) == 0))
            return false;
    return true;
}

} // namespace

size_t tarn_fs_extents(const uint8_t *head, size_t len, tarn_fs_extent *out, size_t max)
{
    bool (*const readers[])(const uint8_t *, size_t, tarn_fs_extent *) = {
        exfat_extent, ntfs_extent, ext_extent, xfs_extent, btrfs_extent, nullptr};
    size_t found = 0;
    bool boot_sector_named = false;
    for (size_t i = 0; readers[i] && found < max; i++)
        if (readers[i](head, len, &out[found])) {
            boot_sector_named = boot_sector_named || i < 2;
            found++;
        }
    // exFAT and NTFS boot sectors begin with a jump as a FAT one does; their BPB fields are zero or
    // other things.
    if (!boot_sector_named && found < max && fat_extent(head, len, &out[found]))
        found++;
    return found;
}

int tarn_fs_fits_entry(int fd, uint64_t start, uint64_t end, const tarn_fs_behind &behind, char *what,
                       size_t what_len)
{
    typedef unsigned long long ull;
    if (what_len > 0)
        what[0] = '\0';
    if (end <= start) {
        snprintf(what, what_len, "the table entry of partition 1 ends before it begins (sectors %llu to %llu)",
                 static_cast<ull>(start), static_cast<ull>(end));
        return 1;
    }
    uint8_t *buf = static_cast<uint8_t *>(malloc(2 * kZeroChunk));
    if (!buf) {
        snprintf(what, what_len, "no memory to read partition 1");
        return 1;
    }
    uint8_t *image = buf + kZeroChunk;
    int rc = 0;
    memset(buf, 0, TARN_FS_HEAD_BYTES);
    ssize_t n = tarn_pread_full(fd, buf, TARN_FS_HEAD_BYTES, start * kSector);
    // Room for every reader at once: a volume made over another keeps the other's signature.
    tarn_fs_extent found[8];
    size_t count = n > 0 ? tarn_fs_extents(buf, static_cast<size_t>(n), found, 8) : 0;
    uint64_t room = (end - start) * kSector;
    for (size_t i = 0; i < count && rc == 0; i++) {
        if (found[i].bytes == TARN_FS_LENGTH_DAMAGED) {
            snprintf(what, what_len,
                     "the %s file system of partition 1 declares a length that cannot be (its boot sector or "
                     "superblock is damaged): how far it reaches is unknown",
                     found[i].name);
            rc = 1;
        } else if (found[i].bytes <= room) {
            snprintf(what, what_len, "the %s file system of partition 1 (%llu bytes) ends inside its table entry",
                     found[i].name, static_cast<ull>(found[i].bytes));
        } else {
            uint64_t past = (found[i].bytes - room + kSector - 1) / kSector;
            snprintf(what, what_len,
                     "the %s file system of partition 1 is %llu bytes long and reaches %llu sectors past the end "
                     "of its table entry (sector %llu); its files there would be overwritten",
                     found[i].name, static_cast<ull>(found[i].bytes), static_cast<ull>(past), static_cast<ull>(end));
            rc = 1;
        }
    }
    if (count == 0 && behind.is_partition) {
        snprintf(what, what_len,
                 "partition 1 holds no file system that Tarnwick can measure; the 32 MiB behind its table entry "
                 "are the EFI partition already");
    } else if (count == 0) {
        // Nothing tells how long the volume is: only an empty stretch behind the entry is safe (or
        // one that holds sectors of the EFI image an earlier, interrupted run wrote onto zeros).
        for (uint64_t at = 0; at < kBehindBytes && rc == 0; at += kZeroChunk) {
            ssize_t got = tarn_pread_full(fd, buf, kZeroChunk, end * kSector + at);
            bool have_image = behind.image_fd >= 0 &&
                              tarn_pread_full(behind.image_fd, image, kZeroChunk, at) == static_cast<ssize_t>(kZeroChunk);
            if (got != static_cast<ssize_t>(kZeroChunk)) {
                snprintf(what, what_len, "the 32 MiB behind partition 1 (from sector %llu) cannot be read",
                         static_cast<ull>(end));
                rc = 1;
            } else if (behind.image_fd >= 0 && !have_image) {
                snprintf(what, what_len, "the EFI image cannot be read");
                rc = 1;
            } else if (!zero_or_image(buf, have_image ? image : nullptr, kZeroChunk)) {
                snprintf(what, what_len,
                         "the file system of partition 1 is none that Tarnwick can measure (exFAT, NTFS, FAT, "
                         "ext2/3/4, XFS, btrfs) and the 32 MiB behind its table entry (from sector %llu) are not empty: the "
                         "volume may reach into them",
                         static_cast<ull>(end));
                rc = 1;
            }
        }
        if (rc == 0)
            snprintf(what, what_len,
                     "partition 1 holds no file system that Tarnwick can measure, and the 32 MiB behind its table "
                     "entry are empty");
    }
    free(buf);
    return rc;
}
