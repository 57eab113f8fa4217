// Corrupt volumes and failing media: thousands of mutated real images and random boot sectors
// through the same entry as the fuzz targets (so that the sanitizer pass of the suite covers
// them), damaged chains placed on purpose, and writes that fail.
#include "fat_fuzz_entry.h"
#include "fat_test_helpers.h"

#include <random>

using namespace fat_test;

namespace {

// The first part of a populated volume, which holds its boot sector, FATs and directories.
std::vector<uint8_t> seed_image(const tarn_test::TempDir &dir, const char *options, unsigned long long bytes,
                                size_t keep)
{
    std::string image = dir.file(std::string("seed") + options[3] + ".img");
    if (!make_volume(image, bytes, options))
        return {};
    std::string src = dir.file("src");
    std::vector<uint8_t> content = pattern(9000, 7);
    tarn_test::write_file(src, content.data(), content.size());
    mtools("mmd -i " + shell_quoted(image) + " ::/EFI ::/EFI/BOOT ::/grub");
    for (const char *to : {"::/grub/grub.cfg", "::/EFI/BOOT/BOOTX64.EFI", "::/EFI/BOOT/grubx64_real.efi",
                           "::/a file with a long name.txt", "::/SHORT.TXT"})
        mtools("mcopy -i " + shell_quoted(image) + " " + shell_quoted(src) + " " + shell_quoted(to));
    std::vector<uint8_t> img = tarn_test::read_file(image);
    if (img.size() > keep)
        img.resize(keep);
    return img;
}

TEST(FatCorrupt, MutatedAndRandomImagesNeitherCrashNorHang)
{
    FAT_SKIP_WITHOUT_TOOLS();
    tarn_test::TempDir dir;
    std::vector<std::vector<uint8_t>> seeds = {seed_image(dir, "-F 16", 16ull << 20, 160 * 1024),
                                               seed_image(dir, "-F 32 -s 1", 40ull << 20, 1100 * 1024)};
    std::mt19937 rng(20261221);
    for (const std::vector<uint8_t> &seed : seeds) {
        ASSERT_GT(seed.size(), 100000u);
        fat_fuzz_one(seed.data(), seed.size(), 1);
        std::vector<uint8_t> img = seed;
        for (int round = 0; round < 1500; round++) {
            // A few bytes changed, mostly in the boot sector, the FATs and the directories.
            int changes = 1 + (int)(rng() % 12);
            std::vector<std::pair<size_t, uint8_t>> undo;
            for (int c = 0; c < changes; c++) {
                size_t at = rng() % 3 == 0 ? rng() % 512 : rng() % img.size();
                undo.push_back({at, img[at]});
                img[at] = rng() % 4 == 0 ? (uint8_t)(img[at] ^ (1u << (rng() % 8))) : (uint8_t)rng();
            }
            fat_fuzz_one(img.data(), img.size(), round % 3 == 0);
            for (auto u = undo.rbegin(); u != undo.rend(); ++u)
                img[u->first] = u->second;
        }
    }
    // Random sectors behind a plausible boot sector.
    for (int round = 0; round < 1000; round++) {
        std::vector<uint8_t> img(64 * 512);
        for (uint8_t &b : img)
            b = (uint8_t)rng();
        fat_put16(&img[11], 512);
        img[13] = (uint8_t)(1u << (rng() % 4));
        img[510] = 0x55;
        img[511] = 0xAA;
        fat_fuzz_one(img.data(), img.size(), round % 2);
    }
}

} // namespace

namespace {

// A FAT16 volume in memory with a file of many clusters and a directory of one cluster.
class FatMemVolume : public ::testing::Test {
protected:
    void SetUp() override
    {
        FAT_SKIP_WITHOUT_TOOLS();
        std::string image = dir_.file("vol.img");
        ASSERT_TRUE(make_volume(image, 16ull << 20, "-F 16 -s 1"));
        std::vector<uint8_t> big = pattern(20000, 3);
        ASSERT_TRUE(tarn_test::write_file(dir_.file("big"), big.data(), big.size()));
        ASSERT_EQ(mtools("mmd -i " + shell_quoted(image) + " ::/sub"), 0);
        ASSERT_EQ(mtools("mcopy -i " + shell_quoted(image) + " " + shell_quoted(dir_.file("big")) + " ::/big.bin"), 0);
        g_mem = tarn_test::read_file(image);
        fl_init();
        ASSERT_EQ(fl_attach_media(mem_read, mem_write), 0);
    }
    void TearDown() override { fl_shutdown(); }

    uint32_t first_cluster_of(const char *name, uint32_t dir)
    {
        uint8_t e[32];
        return fatfs_get_file_entry(dir, name, e) ? fatfs_entry_cluster(e) : 0;
    }

    // Changes the entry of a cluster in the first FAT, behind the library's back.
    void set_fat(uint32_t cluster, uint16_t value)
    {
        fat_put16(&g_mem[(size_t)_fs.fat_start_sector * 512 + cluster * 2], value);
        fl_init();
        ASSERT_EQ(fl_attach_media(mem_read, mem_write), 0);
    }

    tarn_test::TempDir dir_;
};

TEST_F(FatMemVolume, LoopingOrStrayChainsEndReadsAndWrites)
{
    uint32_t first = first_cluster_of("big.bin", _fs.root_cluster);
    ASSERT_GE(first, 2u);
    struct damage {
        const char *what;
        uint16_t value;
    } cases[] = {{"loop back to the first cluster", (uint16_t)first},
                 {"cluster past the last one", 0xFFF0},
                 {"free cluster inside the chain", 0}};
    std::vector<uint8_t> clean = g_mem;
    for (const damage &d : cases) {
        g_mem = clean;
        set_fat(first + 5, d.value);
        fat_file *f = fl_fopen("/big.bin", "r+");
        ASSERT_NE(f, nullptr) << d.what;
        std::vector<uint8_t> buf(20000);
        // The six intact clusters, and for a loop at most a few clusters more until it is seen.
        int got = fl_fread(buf.data(), 1, 20000, f);
        EXPECT_GE(got, 6 * 512) << d.what;
        EXPECT_LT(got, 20000) << d.what;
        EXPECT_EQ(fl_fseek(f, 0, 2), 0);
        EXPECT_EQ(fl_fwrite(buf.data(), 1, 4096, f), 0) << d.what;
        fl_fclose(f);
        EXPECT_EQ(fl_remove("/big.bin"), 0) << d.what;
    }
}

TEST_F(FatMemVolume, DirectoryChainLoopingOnItself)
{
    uint32_t sub = first_cluster_of("sub", _fs.root_cluster);
    ASSERT_GE(sub, 2u);
    set_fat(sub, (uint16_t)sub);
    EXPECT_EQ(fl_fopen("/sub/missing.txt", "r"), nullptr);
    // Every sector of the looping directory was full: no room, and the chain cannot grow.
    for (uint32_t i = 0; i < FAT_ENTRIES_PER_SECTOR; i++)
        g_mem[(size_t)fatfs_lba_of_cluster(sub, 0) * 512 + i * 32] = 'X';
    fl_init();
    ASSERT_EQ(fl_attach_media(mem_read, mem_write), 0);
    EXPECT_EQ(fl_fopen("/sub/new.txt", "w"), nullptr);
    EXPECT_EQ(fatfs_find_next_cluster(sub), sub);
}

} // namespace

namespace {

TEST_F(FatMemVolume, FailedWritesKeepTheBufferedBytesAndSaySo)
{
    fat_file *f = fl_fopen("/kept.txt", "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fl_fwrite("kept bytes", 1, 10, f), 10);
    g_mem_writes_fail = true;
    EXPECT_EQ(fl_fflush(f), -1);
    EXPECT_EQ(fl_fseek(f, 0, 0), -1);
    EXPECT_EQ(fl_fposition(f), 10u);
    g_mem_writes_fail = false;
    EXPECT_EQ(fl_fseek(f, 0, 0), 0);
    fl_fclose(f);
    EXPECT_EQ(lib_read("/kept.txt"), "kept bytes");
}

} // namespace
