// The step a front end names for a percentage, and the time-left estimate.
#include <gtest/gtest.h>

#include "job_meter.h"
#include "status.h"

namespace {

// Each row goes from progress to percentage to step, as a front end that sees only the percentage
// must do. Neighbouring steps have to stay distinguishable: progress 37 gives 59 and still means
// decoding, 38 gives 61 and means the file system.
TEST(JobMeter, EveryPercentageNamesTheStepOfItsProgress)
{
    struct {
        uint32_t progress;
        tarnwick_step step;
        const char *name;
    } cases[] = {
        {1, TARN_STEP_START, "starting"},
        {2, TARN_STEP_CHECK_DISK, "checking the disk"},
        {3, TARN_STEP_CLEAR, "clearing old partition tables"},
        {4, TARN_STEP_DECODE, "decoding the boot images"},
        {37, TARN_STEP_DECODE, "decoding the boot images"},
        {38, TARN_STEP_DATA_FS, "writing the NTFS file system"},
        {39, TARN_STEP_EFI, "writing the EFI partition"},
        {47, TARN_STEP_EFI, "writing the EFI partition"},
        {49, TARN_STEP_STAGE1, "writing stage 1 (BIOS boot)"},
        {50, TARN_STEP_FLUSH, "flushing to the disk"},
        {51, TARN_STEP_VERIFY, "checking what was written"},
        {60, TARN_STEP_TABLE, "writing the partition table"},
        {61, TARN_STEP_FLUSH, "flushing to the disk"},
        {62, TARN_STEP_DONE, "finished"},
    };
    for (const auto &c : cases) {
        int percent = static_cast<int>(tarnwick_progress_percent(c.progress));
        // Two progress values can share a percentage; the name is that of the earlier one.
        bool shared = c.progress > 0 && static_cast<int>(tarnwick_progress_percent(c.progress - 1)) == percent;
        if (shared)
            continue;
        EXPECT_EQ(tarnwick_step_of_percent(percent), c.step) << "progress " << c.progress;
        // The file system name passed in appears only in the text of the data file system step.
        EXPECT_STREQ(tarnwick_step_name(tarnwick_step_of_percent(percent), "NTFS"), c.name) << c.progress;
    }
}

TEST(JobMeter, TimeLeftFollowsThePercentageOnceItHasMoved)
{
    tarnwick_job_meter m;
    // A disk that does not exist has no statistics, so the byte count stays 0 while the time
    // estimate must still work.
    tarnwick_meter_begin(&m, "no-such-disk");
    EXPECT_EQ(m.stats_ok, 0);
    EXPECT_EQ(tarnwick_meter_sample(&m, 50).seconds_left, -1) << "too early to tell";
    // Moving the start back avoids sleeping in the test.
    m.start -= 10; // ten seconds into the job
    struct {
        int percent;
        int left;
    } cases[] = {{50, 10}, {20, 40}, {80, 3}, {4, -1}, {100, 0}};
    // The estimate is elapsed * (100 - percent) / percent: at 20 percent 10 * 80 / 20 = 40, at 80
    // percent 2.5, rounded to 3. At 4 percent it is still withheld as -1.
    for (const auto &c : cases) {
        tarnwick_job_sample s = tarnwick_meter_sample(&m, c.percent);
        EXPECT_EQ(s.seconds_left, c.left) << c.percent;
        EXPECT_EQ(s.bytes, 0u);
        EXPECT_GE(s.elapsed, 10.0);
    }
    char clock[16];
    tarnwick_format_clock(clock, sizeof(clock), 65);
    EXPECT_STREQ(clock, "1:05");
}

} // namespace
