// Readable byte figures, the choice of the cluster shift and the up-case table data.
#include "exfat_checksum.h"
#include "exfat_test_helpers.h"
#include "exfat_upcase_table.h"

#include <climits>

using namespace exfat_test;

// The case list fixes two rules. An exact multiple of a unit takes that unit, as 1024 gives 1 KB.
// Other values move up only from ten units on: 10239 stays in bytes, and 1536 KB is not shown as a
// rounded 2 MB.
TEST(ExfatHumanize, FiguresAndUnits)
{
    struct Case {
        uint64_t value;
        unsigned long figure;
        const char *unit;
    } cases[] = {
        {0, 0, "bytes"},
        {1000, 1000, "bytes"},
        {10239, 10239, "bytes"},
        {10240, 10, "KB"},
        {1024, 1, "KB"},
        {20000, 20, "KB"},
        {196607, 192, "KB"},
        {1536 * 1024, 1536, "KB"},
        {3 * kGiB, 3, "GB"},
        {2 * kTiB, 2, "TB"},
        {10 * kMiB + 512 * 1024, 11, "MB"}, // halves round upward
        {UINT64_MAX, 16, "EB"},
    };
    for (const Case &c : cases) {
        exfat_human_bytes h;
        exfat_humanize_bytes(c.value, &h);
        EXPECT_EQ(h.value, c.figure) << c.value;
        EXPECT_STREQ(h.unit, c.unit) << c.value;
    }
}

TEST(ExfatClusterShift, DefaultsAndRequests)
{
    // A shift of -1 asks for the default, and the volumes sit on both sides of each step.
    // 0x1FFFFFFEC0000 is 0xFFFFFFF6 clusters of 512 << 8 bytes, so one byte more needs shift 9.
    // The last case shows that a requested shift tolerates 511 bytes that fill no cluster.
    tarn_test::TempDir dir;
    LogCapture log(dir);
    const exfat_target to_log = exfat_test::syslog_target(-1, 0);
    struct Case {
        int shift;
        int64_t volume;
        int expect;
    } cases[] = {
        {-1, 1, 3},
        {-1, 268435455, 3},
        {-1, 268435456, 6},
        {-1, (int64_t(1) << 35) - 1, 6},
        {-1, int64_t(1) << 35, 8},
        {-1, int64_t(0x1FFFFFFEC0000), 8},
        {-1, int64_t(0x1FFFFFFEC0000) + 1, 9},
        {-1, int64_t(0xFFFFFFF6) << 21, 12},
        {-1, (int64_t(0xFFFFFFF6) << 21) + 1, 13},
        {6, int64_t(1) << 30, 6},
        {8, int64_t(1) << 41, 8},
        {0, int64_t(0xFFFFFFF6) * 512 + 511, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(setup_spc_bits(c.shift, c.volume, &to_log), c.expect) << c.shift << " " << c.volume;
    EXPECT_EQ(log.text(), "");
}

TEST(ExfatClusterShift, TooManyClustersSuggestsTheDefault)
{
    tarn_test::TempDir dir;
    LogCapture log(dir);
    const exfat_target to_log = exfat_test::syslog_target(-1, 0);
    // One cluster above the largest accepted count, 0xFFFFFFF6. The suggested 256 sectors equal
    // shift 8, the default at this size.
    EXPECT_EQ(setup_spc_bits(0, int64_t(0xFFFFFFF7) * 512, &to_log), -1);
    EXPECT_TRUE(log.has("cluster size 512 bytes is too small for 2 TB volume, try -s 256")) << log.text();
    log.clear();
    EXPECT_EQ(setup_spc_bits(3, int64_t(1) << 45, &to_log), -1);
    EXPECT_TRUE(log.has("cluster size 4 KB is too small for 32 TB volume, try -s 256")) << log.text();
}

TEST(ExfatClusterShift, NoShiftFitsIsRefused)
{
    tarn_test::TempDir dir;
    LogCapture log(dir);
    const exfat_target to_log = exfat_test::syslog_target(-1, 0);
    EXPECT_EQ(setup_spc_bits(-1, INT64_MAX, &to_log), -1);
    EXPECT_TRUE(log.has("too big device (8 EB)")) << log.text();
    EXPECT_EQ(setup_spc_bits(17, kGiB, &to_log), -1);
    // Since -1 means the default, -2 is the first invalid value below the range.
    EXPECT_EQ(setup_spc_bits(-2, kGiB, &to_log), -1);
    EXPECT_TRUE(log.has("invalid cluster shift 17")) << log.text();
}

TEST(ExfatUpcaseTable, ChecksumAndCompression)
{
    using namespace tarn_exfat;
    ASSERT_EQ(upcase_table_size, 5836u);
    EXPECT_EQ(exfat_table_checksum(upcase_table, upcase_table_size), 0xE619D30Du);
    // 'a' to 'z' map to 'A' to 'Z' (the table starts with the identity of 0 to 0x60).
    EXPECT_EQ(upcase_table[0x61 * 2], 'A');
    // Entries are two bytes, low byte first, so 'z' is at byte 244. Plain indexing works only
    // while no compressed run comes earlier in the table.
    EXPECT_EQ(upcase_table[0x7A * 2], 'Z');
    // The compressed form holds identity runs: 0xFFFF followed by a count.
    bool has_run = false;
    // Steps by whole entries, so two 0xFF bytes from neighbouring entries cannot pass for a
    // marker.
    for (size_t i = 0; i + 1 < upcase_table_size; i += 2)
        has_run |= upcase_table[i] == 0xFF && upcase_table[i + 1] == 0xFF;
    EXPECT_TRUE(has_run);
}
