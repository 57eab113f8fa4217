// The exFAT volume staged for the install: memory holds only the bytes that are not zero, at any
// volume size; the copy writes the zeroed ranges whole; the read-back checks every byte of them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "exfat_format.h"
#include "exfat_stage.h"
#include "test_util.h"

using tarn_test::TempDir;

namespace {

const uint64_t kGiB = 1073741824;

uint64_t staged_memory(const tarnwick_exfat_stage &stage)
{
    struct stat st;
    return fstat(stage.memfd, &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : ~uint64_t(0);
}

uint64_t ranged_bytes(const tarnwick_exfat_stage &stage)
{
    uint64_t sum = 0;
    for (size_t i = 0; i < stage.range_count; i++)
        sum += stage.ranges[i].length;
    return sum;
}

} // namespace

TEST(ExfatStage, MemoryHoldsOnlyWhatIsNotZero)
{
    struct Case {
        const char *what;
        uint64_t bytes;
        int shift;
        uint64_t fat_bytes;   // 4 bytes per cluster of the volume
    } cases[] = {
        {"1 GiB, 32 KiB clusters", kGiB, 6, (kGiB >> 15) * 4},
        {"2 TiB, 128 KiB clusters", 2048 * kGiB, 8, ((2048 * kGiB) >> 17) * 4},
        {"16 TiB, 128 KiB clusters", 16384 * kGiB, 8, ((16384 * kGiB) >> 17) * 4},
    };
    for (const Case &c : cases) {
        tarnwick_exfat_stage stage = {};
        stage.memfd = -1;
        ASSERT_EQ(tarnwick_exfat_stage_build(&stage, "test", c.bytes, c.shift), 0) << c.what;
        // Boot regions, a page each of FAT and bitmap, the up-case table, the root directory.
        EXPECT_LE(staged_memory(stage), 1u << 20) << c.what;
        EXPECT_GE(ranged_bytes(stage), c.fat_bytes + 12288) << c.what;
        EXPECT_EQ(stage.ranges[0].offset, exfat_volume_start) << c.what;
        tarnwick_exfat_stage_release(&stage);
    }
}

TEST(ExfatStage, CopyWritesTheZerosAndTheReadBackChecksEveryByte)
{
    TempDir dir;
    const uint64_t volume = 2 * kGiB;
    std::string image = dir.file("disk.img");
    ASSERT_TRUE(tarn_test::make_sparse_file(image, exfat_volume_start + volume));
    int fd = open(image.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    tarnwick_exfat_stage stage = {};
    stage.memfd = -1;
    ASSERT_EQ(tarnwick_exfat_stage_build(&stage, image.c_str(), volume, 6), 0);
    ASSERT_GE(stage.range_count, 3u);

    // Old bytes all over the range that starts with the FAT, and in the gap behind the boot regions.
    const tarnwick_exfat_range &fat = stage.ranges[1];
    std::vector<unsigned char> old(static_cast<size_t>(fat.length), 0x5A);
    ASSERT_EQ(pwrite(fd, old.data(), old.size(), static_cast<off_t>(fat.offset)), static_cast<ssize_t>(old.size()));
    unsigned char gap = 0x77;
    uint64_t gap_at = exfat_volume_start + 20000;
    ASSERT_EQ(pwrite(fd, &gap, 1, static_cast<off_t>(gap_at)), 1);

    ASSERT_EQ(tarnwick_exfat_stage_copy(&stage, fd), 0);
    ASSERT_EQ(fsync(fd), 0);
    EXPECT_EQ(tarnwick_exfat_stage_verify(&stage, fd), 0);
    unsigned char b = 0;
    ASSERT_EQ(pread(fd, &b, 1, static_cast<off_t>(fat.offset + fat.length - 1)), 1);
    EXPECT_EQ(b, 0) << "the end of the FAT is zeroed on the disk";
    ASSERT_EQ(pread(fd, &b, 1, static_cast<off_t>(gap_at)), 1);
    EXPECT_EQ(b, gap) << "bytes outside the regions are left as they were";

    struct Damage {
        const char *what;
        uint64_t at;
        bool caught;
    } damages[] = {
        {"a byte deep in the FAT's zeros", fat.offset + fat.length - 100, true},
        {"the boot sector's jump", exfat_volume_start, true},
        {"a byte of the gap, not the format's", gap_at, false},
    };
    for (const Damage &d : damages) {
        unsigned char was = 0, bad = 0;
        ASSERT_EQ(pread(fd, &was, 1, static_cast<off_t>(d.at)), 1);
        bad = static_cast<unsigned char>(was ^ 0x01);
        ASSERT_EQ(pwrite(fd, &bad, 1, static_cast<off_t>(d.at)), 1);
        ASSERT_EQ(fsync(fd), 0);
        EXPECT_EQ(tarnwick_exfat_stage_verify(&stage, fd), d.caught ? 1 : 0) << d.what;
        ASSERT_EQ(pwrite(fd, &was, 1, static_cast<off_t>(d.at)), 1);
    }
    tarnwick_exfat_stage_release(&stage);
    close(fd);
}
