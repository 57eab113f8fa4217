// The proofs the non-destructive install script asks tarncli for before it writes: fsfit (does
// partition 1's file system stay inside its table entry, by the length it declares itself) on
// boot sectors and superblocks with hostile length fields, and identity (is it still the disk the
// question was about) on an image file that changes.
#include "cli_test_util.h"

#include <cstring>

using tarn_cli_test::expect_contains;
using tarn_cli_test::tarncli;
using tarn_cli_test::write_at;

namespace {

const uint64_t kStart = 2048;                  // partition 1
const uint64_t kEnd = 2048 + 20480;            // its entry's end: 10 MiB
const uint64_t kDiskBytes = 48ULL << 20;       // room for the 32 MiB behind the entry
const uint64_t kVolume = kStart * 512;

void put_le(std::vector<uint8_t> *b, size_t at, uint64_t v, size_t bytes)
{
    for (size_t i = 0; i < bytes; i++)
        (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_be(std::vector<uint8_t> *b, size_t at, uint64_t v, size_t bytes)
{
    for (size_t i = 0; i < bytes; i++)
        (*b)[at + bytes - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
}

// The btrfs superblock at 64 KiB: its own place, total_bytes, the device count, the sector size
// and the device item's total_bytes.
void put_btrfs(std::vector<uint8_t> *b, uint64_t total, uint64_t devices, uint64_t device_bytes)
{
    const size_t sb = 65536;
    b->resize(sb + 4096);
    put_le(b, sb + 0x30, sb, 8);
    memcpy(&(*b)[sb + 0x40], "_BHRfS_M", 8);
    put_le(b, sb + 0x70, total, 8);
    put_le(b, sb + 0x88, devices, 8);
    put_le(b, sb + 0x90, 4096, 4);
    put_le(b, sb + 0xC9 + 8, device_bytes, 8);
}

// The first 4 KiB of a volume of the kind, declaring sectors of 512 bytes (blocks for ext4; btrfs
// adds its superblock at 64 KiB).
std::vector<uint8_t> volume_head(const std::string &kind, uint64_t length)
{
    std::vector<uint8_t> b(4096, 0);
    if (kind == "exfat") {
        memcpy(&b[3], "EXFAT   ", 8);
        put_le(&b, 72, length, 8);
        b[108] = 9;
    } else if (kind == "exfat-shift-40") {
        memcpy(&b[3], "EXFAT   ", 8);
        put_le(&b, 72, length, 8);
        b[108] = 40;
    } else if (kind == "ntfs") {
        memcpy(&b[3], "NTFS    ", 8);
        put_le(&b, 11, 512, 2);
        put_le(&b, 40, length, 8);
    } else if (kind == "fat16") {
        b[0] = 0xEB, b[1] = 0x3C, b[2] = 0x90;
        put_le(&b, 11, 512, 2);
        b[13] = 4;                // sectors per cluster
        put_le(&b, 14, 4, 2);     // reserved
        b[16] = 2;                // FATs
        put_le(&b, 17, 512, 2);   // root entries
        put_le(&b, 19, length, 2);
        b[21] = 0xF8;
        put_le(&b, 22, 20, 2);    // sectors per FAT
    } else if (kind == "ext4-64bit") {
        put_le(&b, 1024 + 4, length & 0xFFFFFFFF, 4);
        put_le(&b, 1024 + 24, 2, 4);          // 4 KiB blocks
        put_le(&b, 1024 + 56, 0xEF53, 2);
        put_le(&b, 1024 + 0x60, 0x80, 4);     // 64-bit block numbers
        put_le(&b, 1024 + 0x150, length >> 32, 4);
    } else if (kind == "xfs-block-3000") {
        memcpy(&b[0], "XFSB", 4);
        put_be(&b, 4, 3000, 4);
        put_be(&b, 8, length, 8);
        b[120] = 12;
    } else if (kind == "btrfs-total-0") {
        put_btrfs(&b, 0, 1, length * 512);
    } else if (kind == "btrfs-of-two-devices") {
        // The file system spans this partition and another device twice as large.
        put_btrfs(&b, length * 512 * 3, 2, length * 512);
    }
    return b;
}

TEST(CliDiskGuards, FsfitTakesTheLengthTheFileSystemDeclares)
{
    tarn_test::TempDir dir;
    std::string disk = dir.file("disk.img");
    std::string image = dir.file("efi.img");
    std::vector<uint8_t> noise(4096);
    for (size_t i = 0; i < noise.size(); i++)
        noise[i] = static_cast<uint8_t>(i * 7 + 1);
    struct Case {
        const char *name;
        const char *kind;
        uint64_t length;
        const char *behind;  // what lies behind the entry: "zeros", "noise", "image", "image+noise"
        const char *option;  // "", "-i", "-p"
        int status;
        const char *says;
    } cases[] = {
        {"exFAT inside its entry", "exfat", 20480, "noise", "", 0, "exFAT file system of partition 1 (10485760 bytes)"},
        {"exFAT one sector longer", "exfat", 20481, "zeros", "", 1, "reaches 1 sectors past the end"},
        {"exFAT with sector shift 40", "exfat-shift-40", 20480, "zeros", "", 1, "declares a length that cannot be"},
        {"NTFS counts its backup boot sector", "ntfs", 20480, "zeros", "", 1, "reaches 1 sectors past"},
        {"NTFS of the entry's length", "ntfs", 20479, "noise", "", 0, "NTFS file system of partition 1"},
        {"NTFS with 2^64-1 sectors", "ntfs", UINT64_MAX, "zeros", "", 1, "declares a length that cannot be"},
        {"FAT16 inside its entry", "fat16", 20000, "noise", "", 0, "FAT16 file system of partition 1"},
        {"FAT16 longer", "fat16", 40000, "zeros", "", 1, "FAT16 file system of partition 1 is 20480000 bytes"},
        {"ext4 with 64-bit block count", "ext4-64bit", 1ULL << 32, "zeros", "", 1,
         "ext2/3/4 file system of partition 1 is 17592186044416 bytes long"},
        {"XFS with block size 3000", "xfs-block-3000", 2560, "zeros", "", 1, "declares a length that cannot be"},
        {"btrfs with total_bytes 0", "btrfs-total-0", 20480, "zeros", "", 1, "declares a length that cannot be"},
        {"btrfs takes this device's share", "btrfs-of-two-devices", 20480, "noise", "", 0,
         "btrfs file system of partition 1 (10485760 bytes)"},
        {"nothing measurable, zeros behind", "none", 0, "zeros", "", 0, "the 32 MiB behind its table entry are empty"},
        {"nothing measurable, data behind", "none", 0, "noise", "", 1, "are not empty"},
        {"nothing measurable, the EFI image's sectors behind", "none", 0, "image", "-i", 0, "are empty"},
        {"nothing measurable, the image's sectors and other data", "none", 0, "image+noise", "-i", 1, "are not empty"},
        {"nothing measurable, the EFI partition behind", "none", 0, "noise", "-p", 0, "the EFI partition already"},
    };
    for (const Case &c : cases) {
        remove(disk.c_str());
        remove(image.c_str());
        ASSERT_TRUE(tarn_test::make_sparse_file(disk, kDiskBytes));
        ASSERT_TRUE(tarn_test::make_sparse_file(image, 32ULL << 20));
        if (strcmp(c.kind, "none") != 0) {
            std::vector<uint8_t> head = volume_head(c.kind, c.length);
            ASSERT_TRUE(write_at(disk, kVolume, head.data(), head.size()));
        }
        std::string behind = c.behind;
        if (behind == "image" || behind == "image+noise") {
            ASSERT_TRUE(write_at(image, 8192, noise.data(), noise.size()));
            ASSERT_TRUE(write_at(disk, kEnd * 512 + 8192, noise.data(), noise.size()));
        }
        if (behind == "noise" || behind == "image+noise") {
            ASSERT_TRUE(write_at(disk, kEnd * 512 + (20ULL << 20), noise.data(), noise.size()));
        }
        std::string option = c.option;
        if (option == "-i")
            option += " " + image;
        std::string out;
        int rc = tarncli("fsfit " + option + " " + disk + " " + std::to_string(kStart) + " " + std::to_string(kEnd), &out);
        EXPECT_EQ(rc, c.status) << c.name << "\n" << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.name << "\n" << out;
    }
    // The 32 MiB behind an entry that ends near the disk's end cannot be read: refused.
    ASSERT_TRUE(tarn_test::make_sparse_file(disk, kDiskBytes));
    std::string out;
    EXPECT_EQ(tarncli("fsfit " + disk + " 2048 90000", &out), 1);
    expect_contains(out, "the 32 MiB behind partition 1 (from sector 90000) cannot be read");
}

// XFS and btrfs as their own formatters make them, put at sector 2048 of a disk: measured by the
// length their superblocks declare, so data behind the entry does not matter when the volume ends
// inside it, and a volume whose entry was shrunk by 1 MiB is refused with its length.
TEST(CliDiskGuards, FsfitMeasuresXfsAndBtrfsAsTheirFormattersMakeThem)
{
    const struct {
        const char *name;
        const char *mkfs; // its minimum sizes: XFS 300 MiB, btrfs about 110 MiB
        uint64_t bytes;
    } volumes[] = {
        {"XFS", "mkfs.xfs -q -f", 300ULL << 20},
        {"btrfs", "mkfs.btrfs -q -f", 128ULL << 20},
    };
    for (const auto &v : volumes) {
        std::string tool = std::string(v.mkfs).substr(0, std::string(v.mkfs).find(' '));
        if (!tarn_test::have_tool(tool))
            GTEST_SKIP() << tool << " is not installed (xfsprogs, btrfs-progs)";
    }
    for (const auto &v : volumes) {
        SCOPED_TRACE(v.name);
        tarn_test::TempDir dir;
        std::string vol = dir.file("volume.img");
        std::string disk = dir.file("disk.img");
        ASSERT_TRUE(tarn_test::make_sparse_file(vol, v.bytes));
        std::string out;
        ASSERT_EQ(tarn_test::run(std::string(v.mkfs) + " " + vol + " 2>&1", &out), 0) << out;
        ASSERT_TRUE(tarn_test::make_sparse_file(disk, kVolume + v.bytes + (40ULL << 20)));
        ASSERT_EQ(tarn_test::run("dd if=" + vol + " of=" + disk + " bs=1M seek=1 conv=notrunc,sparse status=none"), 0);
        const uint64_t volume_end = kStart + v.bytes / 512;
        const uint64_t noise_at = volume_end * 512 + (20ULL << 20);
        const std::string length = std::to_string(v.bytes);
        const std::string past = std::string("the ") + v.name + " file system of partition 1 is " + length +
                                 " bytes long and reaches 2048 sectors past the end of its table entry";
        const struct {
            uint64_t end;
            bool data_behind; // a sector of other data 20 MiB behind the volume
            int status;
            std::string says;
        } entries[] = {
            {volume_end, true, 0,
             std::string("the ") + v.name + " file system of partition 1 (" + length + " bytes) ends inside its table entry"},
            {volume_end - 2048, true, 1, past},
            // Only zeros behind the shrunk entry: the volume's own free end, which its files may take.
            {volume_end - 2048, false, 1, past},
        };
        for (const auto &e : entries) {
            std::vector<uint8_t> behind(4096, e.data_behind ? 0xA5 : 0);
            ASSERT_TRUE(write_at(disk, noise_at, behind.data(), behind.size()));
            int rc = tarncli("fsfit " + disk + " " + std::to_string(kStart) + " " + std::to_string(e.end), &out);
            EXPECT_EQ(rc, e.status) << "entry to sector " << e.end << "\n" << out;
            expect_contains(out, e.says);
        }
    }
}

TEST(CliDiskGuards, IdentityTellsAChangedImageFromTheOneItWasTakenOf)
{
    tarn_test::TempDir dir;
    std::string disk = dir.file("disk.img");
    ASSERT_TRUE(tarn_test::make_sparse_file(disk, 8ULL << 20));
    std::string token;
    ASSERT_EQ(tarncli("identity " + disk, &token), 0) << token;
    ASSERT_FALSE(token.empty());
    token.pop_back(); // its line end
    std::string out;
    EXPECT_EQ(tarncli("identity -c " + disk + " '" + token + "'", &out), 0) << out;
    expect_contains(out, "is the disk it was");
    struct Case {
        const char *name;
        uint64_t offset; // one byte changed there
        const char *why;
    } cases[] = {
        {"first MiB", 440, "its first MiB differs"},
        {"last MiB", (8ULL << 20) - 1, "its last MiB differs"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(tarn_test::make_sparse_file(disk, 8ULL << 20));
        ASSERT_EQ(tarncli("identity -c " + disk + " '" + token + "'", &out), 0) << c.name << "\n" << out;
        ASSERT_TRUE(write_at(disk, c.offset, "x", 1));
        EXPECT_EQ(tarncli("identity -c " + disk + " '" + token + "'", &out), 1) << c.name;
        expect_contains(out, c.why);
    }
    ASSERT_TRUE(tarn_test::make_sparse_file(disk, 9ULL << 20));
    EXPECT_EQ(tarncli("identity -c " + disk + " '" + token + "'", &out), 1);
    expect_contains(out, "its size differs");
    EXPECT_EQ(tarncli("identity -c " + disk + " 'tarnwick-disk-1:1:2'", &out), 1);
    expect_contains(out, "is no disk identity");
}

} // namespace
