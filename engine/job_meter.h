#pragma once
// What a front end tells about a running install or update: the step the engine is at, the bytes
// that really moved to and from the disk (the kernel's counters in /sys/block/<name>/stat), the
// rate and an estimate of the time left.
#include <cstdint>

enum tarnwick_step {
    TARN_STEP_START,
    TARN_STEP_CHECK_DISK,
    TARN_STEP_CLEAR,
    TARN_STEP_DECODE,
    TARN_STEP_DATA_FS,
    TARN_STEP_EFI,
    TARN_STEP_STAGE1,
    TARN_STEP_FLUSH,
    TARN_STEP_VERIFY,
    TARN_STEP_TABLE,
    TARN_STEP_DONE,
};

// The step of the job that a percentage of the dispatcher stands for.
tarnwick_step tarnwick_step_of_percent(int percent);
// A short English name of the step ("writing the EFI partition"); fs names the file system of
// partition 1 for TARN_STEP_DATA_FS.
const char *tarnwick_step_name(tarnwick_step step, const char *fs);

// Whether the step moves data to or from the disk, so that a rate means something while it runs:
// not while the job starts, checks the disk or decodes the boot images in memory.
int tarnwick_step_moves_data(tarnwick_step step);

struct tarnwick_job_meter {
    char disk[32];
    double start;            // monotonic seconds
    uint64_t start_read;     // sectors
    uint64_t start_written;
    int stats_ok;            // the disk's counters could be read at the start
};

struct tarnwick_job_sample {
    double elapsed;          // seconds since the start
    uint64_t bytes;          // read and written since the start; 0 without counters
    double rate;             // MiB/s on average since the start; 0 without counters
    int seconds_left;        // estimate from the percentage, at least 1 before the end; -1 while it
                             // cannot be told
};

void tarnwick_meter_begin(tarnwick_job_meter *m, const char *disk);
tarnwick_job_sample tarnwick_meter_sample(const tarnwick_job_meter *m, int percent);
// "1:05" for 65 seconds.
void tarnwick_format_clock(char *out, unsigned long len, double seconds);
