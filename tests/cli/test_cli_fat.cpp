// fat subcommand on volumes made by mkfs.fat and filled by mcopy: the version in /grub/grub.cfg
// and the secure-boot question.
#include "fat_fixture.h"

#include <algorithm>

using namespace tarn_cli_test;

namespace {

// Only this prefix is fixed; what follows the parenthesis is left open, so the output is matched
// at position 0 and not as a whole.
const std::string MOUNT_FAILED = "FAT_FS: Error could not load FAT details (";

} // namespace

TEST(FatQuery, VersionFromGrubCfg)
{
    struct version_case {
        const char *name;
        const char *grub_cfg; // nullptr: no such file
        int status;
        const char *output;
    } cases[] = {
        {"quoted, CRLF", "set timeout=5\r\nTARNWICK_VERSION=\"1.0.7\"\r\nmenuentry x {\r\n}\r\n", 0, "1.0.7\n"},
        {"unquoted", "TARNWICK_VERSION=1.0.7\nTARNWICK_VERSION=9\n", 0, "1.0.7\n"},
        {"at end of file", "# x\nTARNWICK_VERSION=1.2", 0, "1.2\n"},
        {"empty value", "TARNWICK_VERSION=\"\"\n", 0, "\n"},
        {"control characters", "TARNWICK_VERSION=\"1.\x1b[2J0\x7f\t7\"\n", 0, "1.?[2J0??7\n"},
        {"no key", "set timeout=5\nTARNWICK_VERSION\n", 1, ""},
        {"empty file", "", 1, ""},
        {"no grub.cfg", nullptr, 1, ""},
    };
    for (const version_case &c : cases) {
        SCOPED_TRACE(c.name);
        tarn_test::TempDir dir;
        std::string vol = dir.file("efi.img");
        make_fat_volume(vol, 32768, 16);
        fat_mkdir(vol, "/grub");
        // An empty string still creates a zero-length file, so the empty-file row differs from the
        // row without grub.cfg.
        if (c.grub_cfg != nullptr)
            fat_put_text(vol, "/grub/grub.cfg", c.grub_cfg, dir.path());
        std::string out;
        EXPECT_EQ(tarncli("fat " + vol, &out), c.status) << out;
        EXPECT_EQ(out, c.output);
    }
}

// The two volumes differ in grubx64_real.efi alone, so the opposite exit statuses can come only
// from that file. The status is the whole answer; nothing is printed either way.
TEST(FatQuery, SecureBootChain)
{
    tarn_test::TempDir dir;
    std::string with = dir.file("with.img");
    std::string without = dir.file("without.img");
    for (const std::string &vol : {with, without}) {
        make_fat_volume(vol, 32768, 16);
        fat_mkdir(vol, "/EFI");
        fat_mkdir(vol, "/EFI/BOOT");
        fat_put(vol, "/EFI/BOOT/BOOTX64.EFI", random_bytes(3000, 1), dir.path());
    }
    fat_put(with, "/EFI/BOOT/grubx64_real.efi", random_bytes(5000, 2), dir.path());
    std::string out;
    EXPECT_EQ(tarncli("fat -s " + with, &out), 0);
    EXPECT_EQ(out, "");
    // Further letters behind -s do not change the answer.
    EXPECT_EQ(tarncli("fat -sx " + with, &out), 0);
    EXPECT_EQ(tarncli("fat -s " + without, &out), 1);
    EXPECT_EQ(out, "");
    // A version question on a volume without grub.cfg fails quietly.
    EXPECT_EQ(tarncli("fat " + with, &out), 1);
    EXPECT_EQ(out, "");
}

TEST(FatQuery, OnLoopDevice)
{
    TARN_SKIP_WITHOUT_LOOP();
    tarn_test::TempDir dir;
    std::string vol = dir.file("efi.img");
    make_fat_volume(vol, 32768, 16);
    fat_mkdir(vol, "/grub");
    fat_put_text(vol, "/grub/grub.cfg", "TARNWICK_VERSION=\"1.0.7\"\n", dir.path());
    // The image is filled before it is attached, because mtools writes to the backing file and not
    // through the device.
    tarn_test::LoopDevice loop(vol);
    ASSERT_TRUE(loop.ok());
    std::string out;
    EXPECT_EQ(tarncli("fat " + loop.path(), &out), 0);
    EXPECT_EQ(out, "1.0.7\n");
}

TEST(FatQuery, DiskWithPartitionTableIsNoVolume)
{
    tarn_test::TempDir dir;
    std::string img = dir.file("disk.img");
    ASSERT_TRUE(tarn_test::make_sparse_file(img, 64ULL << 20));
    // A partition table sector ends in the same 55 AA signature as a FAT boot sector, so the
    // signature alone must not make the disk count as a volume.
    sh("echo 'start=2048, size=65536, type=83' | sfdisk -q '" + img + "'");
    std::string out;
    EXPECT_EQ(tarncli("fat " + img, &out), 1);
    EXPECT_EQ(out.rfind(MOUNT_FAILED, 0), 0u) << out;
    EXPECT_EQ(tarncli("fat -s " + img, &out), 1);
    EXPECT_EQ(out.rfind(MOUNT_FAILED, 0), 0u) << out;
}

// A FAT32 volume of 6 GiB whose grub.cfg lies beyond 4 GiB: every sector offset is computed in
// 64 bits. mtools allocates from the FSInfo next-free hint, which is pointed at the 5 GiB mark.
TEST(FatQuery, VersionBeyondFourGiB)
{
    tarn_test::TempDir dir;
    std::string vol = dir.file("big.img");
    make_fat_volume(vol, 6u << 20, 32);
    std::vector<uint8_t> boot = read_at(vol, 0, 512);
    ASSERT_EQ(boot.size(), 512u);
    uint32_t sec_per_clus = boot[13];
    uint32_t reserved = boot[14] | boot[15] << 8;
    uint32_t fat_size = boot[36] | boot[37] << 8 | boot[38] << 16 | static_cast<uint32_t>(boot[39]) << 24;
    uint32_t fsinfo = boot[48] | boot[49] << 8;
    // The data area begins behind the reserved sectors and all copies of the FAT; boot[16] is the
    // number of copies.
    uint64_t data_start = reserved + uint64_t(boot[16]) * fat_size;
    // Data clusters are numbered from 2. The 5 GiB mark is sector 10485760, so with 8 sectors per
    // cluster and a data_start of 24576, for example, this gives 10461184 / 8 + 2 = 1307650.
    uint32_t cluster = static_cast<uint32_t>(((5ULL << 30) / 512 - data_start) / sec_per_clus + 2);
    // This has to precede the mkdir and the copy, whose allocations the hint steers. The bytes go
    // out in host order, which must be little-endian as on disk.
    ASSERT_TRUE(write_at(vol, fsinfo * 512ULL + 492, &cluster, 4));
    fat_mkdir(vol, "/grub");
    fat_put_text(vol, "/grub/grub.cfg", "TARNWICK_VERSION=\"2.0.1\"\n", dir.path());
    // Had mtools ignored the hint, the query could succeed without ever crossing 4 GiB, so the key
    // is looked for in the raw image first.
    std::vector<uint8_t> upper = read_at(vol, 5ULL << 30, 1 << 20);
    std::string key = "TARNWICK_VERSION";
    ASSERT_NE(std::search(upper.begin(), upper.end(), key.begin(), key.end()), upper.end())
        << "grub.cfg did not land beyond 4 GiB";
    std::string out;
    EXPECT_EQ(tarncli("fat " + vol, &out), 0) << out;
    EXPECT_EQ(out, "2.0.1\n");
}

// What a corrupt or hostile volume, or a full disk behind standard output, can do to the answer.
TEST(FatQuery, LimitsAndLostOutput)
{
    tarn_test::TempDir dir;
    std::string vol = dir.file("efi.img");
    make_fat_volume(vol, 32768, 16);
    fat_mkdir(vol, "/grub");
    fat_put_text(vol, "/grub/grub.cfg", "TARNWICK_VERSION=\"1.0.7\"\n", dir.path());
    std::string out;
    // Every write to /dev/full fails with ENOSPC. Only standard output is redirected there, so the
    // error message still reaches out.
    EXPECT_EQ(tarn_test::run("{ " + std::string(TARNCLI_BIN) + " fat " + vol + " > /dev/full; }", &out), 1);
    expect_contains(out, "Failed to write standard output");

    // The entry claims 3.75 GiB: no such file fits the partition, and nothing that size is read.
    std::vector<uint8_t> image = tarn_test::read_file(vol);
    // A directory entry starts with the name padded to eight characters and the extension, without
    // a dot. The file size is the 32-bit field 28 bytes into that entry.
    const std::string short_name = "GRUB    CFG";
    auto at = std::search(image.begin(), image.end(), short_name.begin(), short_name.end());
    ASSERT_NE(at, image.end());
    uint32_t huge = 0xF0000000u;
    ASSERT_TRUE(write_at(vol, static_cast<uint64_t>(at - image.begin()) + 28, &huge, 4));
    EXPECT_EQ(tarncli("fat " + vol, &out), 1) << out;
    // 4026531840 is 0xF0000000 read as unsigned; a signed 32-bit reading would be negative and
    // could slip under the limit.
    EXPECT_EQ(out, "/grub/grub.cfg claims 4026531840 bytes, more than an EFI partition holds\n");
}
