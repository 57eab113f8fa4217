// A FAT32 volume of 5 GiB (sparse file) behind a partition table whose first partition starts
// past 4 GiB, so that every sector the library asks for lies beyond 32-bit byte offsets.
#include "fat_test_helpers.h"

#include <algorithm>

using namespace fat_test;

namespace {

// mtools fills the volume first; the library then mounts it behind the partition table, reads that
// file back, writes a second one and removes the first. The mount ends with the inner block, and
// only then do the outside tools judge the result. They open the image without an offset, so the
// table is kept in g_front and not in the file.
TEST(FatLarge, VolumeOverFourGibBehindPartitionTable)
{
    FAT_SKIP_WITHOUT_TOOLS();
    tarn_test::TempDir dir;
    const std::string image = dir.file("large.img");
    ASSERT_TRUE(make_volume(image, 5ull << 30, "-F 32"));
    const std::vector<uint8_t> from_tools = pattern(1 << 20, 11);
    const std::string src = dir.file("src");
    ASSERT_TRUE(tarn_test::write_file(src, from_tools.data(), from_tools.size()));
    ASSERT_EQ(mtools("mmd -i " + shell_quoted(image) + " ::/EFI ::/EFI/BOOT"), 0);
    ASSERT_EQ(mtools("mcopy -i " + shell_quoted(image) + " " + shell_quoted(src) + " ::/EFI/BOOT/tools.bin"), 0);

    const uint32_t part_start = 9000000; // sector 9000000 = byte 4608000000
    const std::vector<uint8_t> written = pattern(3 << 20, 12);
    {
        g_front.assign(512, 0);
        g_front[450] = 0x0C;
        fat_put32(&g_front[454], part_start);
        g_front[510] = 0x55;
        g_front[511] = 0xAA;
        mounted_file m(image, true, part_start);
        ASSERT_EQ(m.result(), 0);
        EXPECT_EQ(_fs.volume_start_sector, part_start);
        EXPECT_EQ(_fs.fat32, 1u);
        EXPECT_GT(_fs.last_cluster, 1000000u);
        EXPECT_EQ(lib_read("/EFI/BOOT/tools.bin"), std::string(from_tools.begin(), from_tools.end()));
        fat_file *f = fl_fopen("/EFI/BOOT/written past four gigabytes.bin", "w");
        ASSERT_NE(f, nullptr);
        // Each piece is 65543 bytes, 7 more than 128 sectors, so the second write starts 7 bytes
        // into a sector and the third 14. The 48th and last piece is 65207 bytes.
        for (size_t at = 0; at < written.size(); at += 65536 + 7) {
            uint32_t n = (uint32_t)std::min<size_t>(65536 + 7, written.size() - at);
            ASSERT_EQ(fl_fwrite(written.data() + at, 1, n, f), (int)n);
        }
        fl_fclose(f);
        EXPECT_EQ(fl_remove("/EFI/BOOT/tools.bin"), 0);
    }
    expect_fsck_clean(image);
    EXPECT_EQ(mtype(image, "/EFI/BOOT/written past four gigabytes.bin"), std::string(written.begin(), written.end()));
    std::string out;
    // mtype has to fail here, as the removed entry must be gone for other readers too.
    EXPECT_NE(mtools("mtype -i " + shell_quoted(image) + " ::/EFI/BOOT/tools.bin", &out), 0);
}

} // namespace
