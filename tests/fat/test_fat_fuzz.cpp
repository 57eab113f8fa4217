// Corrupt volumes: thousands of mutated real images and random boot sectors through the same
// entry as the fuzz targets, so that the sanitizer pass of the suite covers them.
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
