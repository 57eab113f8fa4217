// The volume the formatter lays out in an image file: positions, boot sector fields, FAT chains,
// bitmap, root directory, what it leaves untouched, and how it fails.
#include "exfat_checksum.h"
#include "exfat_test_helpers.h"
#include "exfat_upcase_table.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace exfat_test;

namespace {

const unsigned char kOld = 0xA5; // what the image held before the format

class ExfatLayout : public ::testing::Test {
protected:
    tarn_test::TempDir dir;
    LogCapture log{dir};
    std::string image = dir.file("disk.img");
    int fd = -1;

    // An image of 1 MiB + volume_bytes whose first old_bytes hold kOld.
    void make_image(uint64_t volume_bytes, size_t old_bytes = 0)
    {
        ASSERT_TRUE(tarn_test::make_sparse_file(image, kMiB + volume_bytes));
        fd = open(image.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        std::vector<unsigned char> old(old_bytes, kOld);
        ASSERT_EQ(pwrite(fd, old.data(), old.size(), 0), static_cast<ssize_t>(old.size()));
    }
    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
    }
    std::vector<unsigned char> volume(uint64_t pos, size_t len) { return read_at(fd, kMiB + pos, len); }
    bool all(uint64_t pos, size_t len, unsigned char value)
    {
        std::vector<unsigned char> d = volume(pos, len);
        return d.size() == len && std::all_of(d.begin(), d.end(), [&](unsigned char b) { return b == value; });
    }
};

bool descriptor_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

} // namespace

TEST_F(ExfatLayout, OneGibibyteWith32KiBClusters)
{
    const uint64_t V = kGiB;
    make_image(V, 2 * kMiB);
    ASSERT_EQ(format_fd(fd, V, 6), 0) << log.text();
    EXPECT_TRUE(descriptor_open(fd));
    EXPECT_TRUE(log.has("Creating... ") && log.has("Flushing... ")) << log.text();

    std::vector<unsigned char> boot = volume(0, 512);
    EXPECT_EQ(memcmp(boot.data(), "\xEB\x76\x90" "EXFAT   ", 11), 0);
    EXPECT_TRUE(std::all_of(boot.begin() + 11, boot.begin() + 64, [](unsigned char b) { return b == 0; }));
    struct Field {
        size_t off;
        int bytes;
        uint64_t value;
    } fields[] = {
        {64, 8, 0},          {72, 8, 2097152},  {80, 4, 128},      {84, 4, 256},      {88, 4, 384},
        {92, 4, 32762},      {96, 4, 4},        {104, 2, 0x0100},  {106, 2, 0},       {108, 1, 9},
        {109, 1, 6},         {110, 1, 1},       {111, 1, 0x80},    {112, 1, 0},       {510, 2, 0xAA55},
    };
    for (const Field &f : fields)
        EXPECT_EQ(le(boot, f.off, f.bytes), f.value) << "boot sector offset " << f.off;
    EXPECT_NE(le(boot, 100, 4), 0u); // serial

    // FAT at 65536: media entry, end of chain, then one cluster each for bitmap, up-case table, root.
    std::vector<unsigned char> fat = volume(65536, 131072);
    const uint64_t entries[] = {0xFFFFFFF8, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0};
    for (size_t i = 0; i < 6; i++)
        EXPECT_EQ(le(fat, 4 * i, 4), entries[i]) << "FAT entry " << i;
    EXPECT_TRUE(std::all_of(fat.begin() + 20, fat.end(), [](unsigned char b) { return b == 0; }));

    // Bitmap at 196608, 4096 bytes: clusters 2, 3 and 4 in use.
    EXPECT_EQ(volume(196608, 1)[0], 0x07);
    EXPECT_TRUE(all(196609, 4095, 0));

    std::vector<unsigned char> uct = volume(229376, tarn_exfat::upcase_table_size);
    EXPECT_EQ(memcmp(uct.data(), tarn_exfat::upcase_table, tarn_exfat::upcase_table_size), 0);

    std::vector<unsigned char> root = volume(262144, 32768);
    const unsigned char label[] = {0x83, 8, 'T', 0, 'a', 0, 'r', 0, 'n', 0, 'w', 0, 'i', 0, 'c', 0, 'k', 0};
    EXPECT_EQ(memcmp(root.data(), label, sizeof(label)), 0);
    EXPECT_TRUE(std::all_of(root.begin() + sizeof(label), root.begin() + 32, [](unsigned char b) { return b == 0; }));
    EXPECT_EQ(root[32], 0x81);
    EXPECT_EQ(root[33], 0);
    EXPECT_EQ(le(root, 32 + 20, 4), 2u);
    EXPECT_EQ(le(root, 32 + 24, 8), 4096u);
    EXPECT_EQ(root[64], 0x82);
    EXPECT_EQ(le(root, 64 + 4, 4), 0xE619D30Du);
    EXPECT_EQ(le(root, 64 + 20, 4), 3u);
    EXPECT_EQ(le(root, 64 + 24, 8), 5836u);
    EXPECT_TRUE(std::all_of(root.begin() + 96, root.end(), [](unsigned char b) { return b == 0; }));

    // Only the regions' own bytes change: not the disk before the volume, not the gap after the
    // backup boot region, not the slack of the bitmap and up-case clusters, not the free clusters.
    EXPECT_TRUE(read_at(fd, 0, kMiB) == std::vector<unsigned char>(kMiB, kOld));
    EXPECT_TRUE(all(12288, 65536 - 12288, kOld));
    EXPECT_TRUE(all(196608 + 4096, 229376 - 196608 - 4096, kOld));
    EXPECT_TRUE(all(229376 + 5836, 262144 - 229376 - 5836, kOld));
    EXPECT_TRUE(all(294912, kMiB - 294912, kOld));
}

TEST_F(ExfatLayout, BootRegionsAreIdenticalAndChecksummed)
{
    make_image(kGiB);
    ASSERT_EQ(format_fd(fd, kGiB, 6), 0) << log.text();
    std::vector<unsigned char> main_region = volume(0, 6144);
    EXPECT_TRUE(main_region == volume(6144, 6144));
    for (int s = 1; s <= 8; s++)
        EXPECT_EQ(le(main_region, 512 * s + 508, 4), 0xAA550000u) << "extended boot sector " << s;
    EXPECT_TRUE(std::all_of(main_region.begin() + 9 * 512, main_region.begin() + 11 * 512,
                            [](unsigned char b) { return b == 0; }));

    // The checksum leaves out VolumeFlags and PercentInUse, so a driver may change them.
    uint32_t sum = 0;
    for (size_t i = 0; i < 11 * 512; i++) {
        if (i == 106 || i == 107 || i == 112)
            continue;
        sum = ((sum >> 1) | (sum << 31)) + main_region[i];
    }
    for (size_t i = 0; i < 128; i++)
        EXPECT_EQ(le(main_region, 11 * 512 + 4 * i, 4), sum) << "checksum place " << i;
    main_region[106] = 0x02;
    main_region[112] = 50;
    uint32_t again = 0;
    for (int s = 0; s < 11; s++)
        again = tarn_exfat::exfat_boot_checksum_sector(again, main_region.data() + 512 * s, s == 0);
    EXPECT_EQ(again, sum);
}

// Sizes at the edges of the layout: the smallest volumes each cluster size accepts, and volumes whose
// cluster heap starts right behind a FAT that needs all of its room.
TEST_F(ExfatLayout, FieldsAgreeAcrossSizes)
{
    struct Case {
        uint64_t volume;
        int shift;
        uint32_t heap_sectors;
        uint32_t cluster_count;
    } cases[] = {
        {196608, 6, 192, 3},      // 32 KiB clusters: the root directory ends at the volume's end
        {86016, -1, 136, 4},      // 4 KiB clusters, default for small volumes
        {524288, 8, 256, 3},      // 128 KiB clusters: heap one cluster after the volume start
        {2 * kGiB, 8, 256, 16382}, // the FAT of 128 sectors has room for 16382 clusters only
        {2 * kGiB + 131072, 8, 512, 16383},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.volume);
        make_image(c.volume);
        ASSERT_EQ(format_fd(fd, c.volume, c.shift), 0) << log.text();
        std::vector<unsigned char> boot = volume(0, 512);
        uint64_t spc = uint64_t(1) << boot[109];
        uint64_t fat_length = le(boot, 84, 4), heap = le(boot, 88, 4), count = le(boot, 92, 4);
        EXPECT_EQ(heap, c.heap_sectors);
        EXPECT_EQ(count, c.cluster_count);
        EXPECT_EQ((128 + fat_length) % spc, 0u);
        EXPECT_GE(fat_length * 512 / 4, count + 2);
        EXPECT_LE(heap * 512 + count * spc * 512, c.volume);
        uint64_t root = le(boot, 96, 4);
        EXPECT_EQ((heap + (root - 2) * spc + spc) * 512 <= c.volume, true);
        close(fd);
        fd = -1;
    }
}

TEST_F(ExfatLayout, TooSmallVolumeWritesNothing)
{
    make_image(196607, kMiB + 196607);
    ASSERT_EQ(format_fd(fd, 196607, 6), 1);
    EXPECT_TRUE(log.has("too small device (192 KB)")) << log.text();
    EXPECT_FALSE(log.has("Creating... "));
    EXPECT_TRUE(read_at(fd, 0, kMiB + 196607) == std::vector<unsigned char>(kMiB + 196607, kOld));
    EXPECT_TRUE(descriptor_open(fd));
}

TEST_F(ExfatLayout, RefusedDescriptorsAndSizes)
{
    make_image(kGiB);
    int ro = open(image.c_str(), O_RDONLY);
    ASSERT_GE(ro, 0);
    EXPECT_EQ(format_fd(ro, kGiB, 6, "ro-image"), 1);
    EXPECT_TRUE(log.has("failed to erase block 1/1 at 0x0")) << log.text();
    EXPECT_FALSE(log.has("Flushing... "));
    EXPECT_TRUE(descriptor_open(ro));
    close(ro);

    log.clear();
    int dfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    EXPECT_EQ(format_fd(dfd, kGiB, 6, "a-dir"), 1);
    EXPECT_TRUE(log.has("'a-dir' is neither a device, nor a regular file")) << log.text();
    EXPECT_TRUE(descriptor_open(dfd));
    close(dfd);

    struct Case {
        int fd;
        int64_t size;
        int shift;
        const char *message;
    } cases[] = {
        {-1, int64_t(kGiB), 6, "failed to fstat 'dev'"},
        {fd, 0, 6, "failed to get size of 'dev'"},
        {fd, -5, 6, "failed to get size of 'dev'"},
        {fd, int64_t(2 * kTiB), 0, "cluster size 512 bytes is too small for 2 TB volume, try -s 256"},
    };
    for (const Case &c : cases) {
        log.clear();
        exfat_target target = exfat_test::syslog_target(c.fd, c.size, "dev");
        EXPECT_EQ(tarnwick_format_exfat(&target, c.shift), 1);
        EXPECT_TRUE(log.has(c.message)) << log.text();
    }
    EXPECT_TRUE(descriptor_open(fd));
    EXPECT_TRUE(all(0, 12288, 0)); // nothing was written by the refused formats
}
