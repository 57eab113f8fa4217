// The questions asked before a change: free clusters and cluster size as fsck.fat counts them, and
// names taken by entries that the file operations do not open.
#include "fat_test_helpers.h"

using namespace fat_test;
using tarn_test::TempDir;

namespace {

// "N files, U/T clusters" of fsck.fat: the free count is T - U.
uint32_t fsck_free_clusters(const std::string &image)
{
    std::string out;
    // A summary ending in "120/8167 clusters" comes out as "120 8167"; lines that do not match
    // print nothing.
    tarn_test::run("fsck.fat -n " + shell_quoted(image) + " | sed -n 's/.* \\([0-9]*\\)\\/\\([0-9]*\\) clusters$/\\1 \\2/p'",
                   &out);
    unsigned used = 0, total = 0;
    // Without both numbers the result is a count no FAT volume can reach, so the comparison in the
    // test fails instead of passing by chance.
    if (sscanf(out.c_str(), "%u %u", &used, &total) != 2)
        return 0xFFFFFFFFu;
    return total - used;
}

} // namespace

TEST(FatSpace, FreeClustersAndTakenNames)
{
    FAT_SKIP_WITHOUT_TOOLS();
    // The -s option counts sectors of 512 bytes, so -s 4 gives 2048 bytes a cluster and -s 1 gives
    // 512.
    struct space_case {
        const char *name;
        unsigned long long bytes;
        const char *mkfs_options;
        uint32_t cluster_bytes;
    } cases[] = {
        {"FAT16, 2 KiB clusters", 32ull << 20, "-F 16 -s 4", 2048},
        {"FAT32, 512-byte clusters", 40ull << 20, "-F 32 -s 1", 512},
    };
    for (const space_case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string img = dir.file("vol.img");
        ASSERT_TRUE(make_volume(img, c.bytes, c.mkfs_options));
        std::string host = dir.file("data.bin");
        // The size is no multiple of either cluster size: a copy takes 147 clusters of 2048 bytes
        // or 586 of 512, the last one partly filled.
        std::vector<uint8_t> data = pattern(300001, 5);
        ASSERT_TRUE(tarn_test::write_file(host, data.data(), data.size()));
        std::string i = "-i " + shell_quoted(img) + " ";
        ASSERT_EQ(mtools("mmd " + i + "::/EFI ::/EFI/BOOT ::/EFI/BOOT/adir"), 0);
        ASSERT_EQ(mtools("mcopy " + i + shell_quoted(host) + " ::/EFI/BOOT/plain.bin"), 0);
        ASSERT_EQ(mtools("mcopy " + i + shell_quoted(host) + " ::/EFI/BOOT/hidden.bin"), 0);
        ASSERT_EQ(mtools("mcopy " + i + shell_quoted(host) + " ::/EFI/BOOT/system.bin"), 0);
        ASSERT_EQ(mtools("mattrib " + i + "+h ::/EFI/BOOT/hidden.bin"), 0);
        ASSERT_EQ(mtools("mattrib " + i + "+s ::/EFI/BOOT/system.bin"), 0);
        // The count is taken after the last mtools change and before the mount, so both sides
        // count the same volume.
        uint32_t expected_free = fsck_free_clusters(img);

        mounted_file m(img, false);
        ASSERT_EQ(m.result(), 0);
        EXPECT_EQ(fl_cluster_bytes(), c.cluster_bytes);
        uint32_t free_clusters = 0;
        EXPECT_EQ(fl_free_clusters(&free_clusters), 0);
        EXPECT_EQ(free_clusters, expected_free);
        // Hidden and system files and directories take a name too, in either letter case. A
        // missing parent directory gives 0 like a missing file; only a path without a root gives
        // -1.
        const struct {
            const char *path;
            int exists;
        } names[] = {
            {"/EFI/BOOT/plain.bin", 1},    {"/EFI/BOOT/PLAIN.BIN", 1},  {"/EFI/BOOT/hidden.bin", 1},
            {"/EFI/BOOT/system.bin", 1},   {"/EFI/BOOT/adir", 1},       {"/EFI/BOOT/missing.bin", 0},
            {"/EFI/NOPE/plain.bin", 0},    {"no-slash", -1},
        };
        for (const auto &n : names)
            EXPECT_EQ(fl_entry_exists(n.path), n.exists) << n.path;
    }
}
