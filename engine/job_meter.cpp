#include "job_meter.h"

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "disk.h"
#include "status.h"

namespace {

struct step_from {
    uint32_t first_progress; // the first engine progress value of the step
    tarnwick_step step;
};

// Keep this in ascending order of first_progress: the lookup takes the last entry reached.
// Progress 45 has passed 39 but not 49, so it is TARN_STEP_EFI.
const step_from kSteps[] = {
    {0, TARN_STEP_START},     {2, TARN_STEP_CHECK_DISK}, {3, TARN_STEP_CLEAR}, {4, TARN_STEP_DECODE},
    {38, TARN_STEP_DATA_FS},  {39, TARN_STEP_EFI},       {49, TARN_STEP_STAGE1}, {50, TARN_STEP_FLUSH},
    {51, TARN_STEP_VERIFY},   {60, TARN_STEP_TABLE},     {61, TARN_STEP_FLUSH}, {62, TARN_STEP_DONE},
};

double now_seconds()
{
    timespec ts;
    // The monotonic clock keeps elapsed times right when the system's date is changed during a
    // job.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Sectors read and written so far (fields 3 and 7 of the stat file).
int read_counters(const char *disk, uint64_t *read, uint64_t *written)
{
    char buf[256];
    if (tarnwick_get_sys_file_line(buf, sizeof(buf), "/sys/block/%s/stat", disk) != 0)
        return 1;
    unsigned long long f[7];
    if (sscanf(buf, "%llu %llu %llu %llu %llu %llu %llu", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6]) != 7)
        return 1;
    *read = f[2];
    *written = f[6];
    return 0;
}

uint64_t since(uint64_t now, uint64_t then)
{
    return now >= then ? now - then : 0; // counters start again when a device is re-created
}

} // namespace

tarnwick_step tarnwick_step_of_percent(int percent)
{
    uint32_t progress = TARN_PROGRESS_IDLE;
    // Finds the smallest progress value whose percentage reaches the given one; where several
    // values share a percentage, the earliest counts.
    for (uint32_t p = 0; p <= TARN_PROGRESS_IDLE; p++) {
        if (static_cast<int>(tarnwick_progress_percent(p)) >= percent) {
            progress = p;
            break;
        }
    }
    tarnwick_step step = TARN_STEP_START;
    for (const step_from &s : kSteps)
        if (progress >= s.first_progress)
            step = s.step;
    return step;
}

const char *tarnwick_step_name(tarnwick_step step, const char *fs)
{
    // Shared by all calls: the text for TARN_STEP_DATA_FS holds only until the next call for that
    // step, so a caller that keeps it must copy it.
    static char data_fs[64];
    switch (step) {
    case TARN_STEP_START:
        return "starting";
    case TARN_STEP_CHECK_DISK:
        return "checking the disk";
    case TARN_STEP_CLEAR:
        return "clearing old partition tables";
    case TARN_STEP_DECODE:
        return "decoding the boot images";
    case TARN_STEP_DATA_FS:
        snprintf(data_fs, sizeof(data_fs), "writing the %s file system", fs && fs[0] ? fs : "exFAT");
        return data_fs;
    case TARN_STEP_EFI:
        return "writing the EFI partition";
    case TARN_STEP_STAGE1:
        return "writing stage 1 (BIOS boot)";
    case TARN_STEP_FLUSH:
        return "flushing to the disk";
    case TARN_STEP_VERIFY:
        return "checking what was written";
    case TARN_STEP_TABLE:
        return "writing the partition table";
    case TARN_STEP_DONE:
        return "finished";
    }
    return "";
}

int tarnwick_step_moves_data(tarnwick_step step)
{
    return step != TARN_STEP_START && step != TARN_STEP_CHECK_DISK && step != TARN_STEP_DECODE &&
           step != TARN_STEP_DONE;
}

void tarnwick_meter_begin(tarnwick_job_meter *m, const char *disk)
{
    memset(m, 0, sizeof(*m));
    snprintf(m->disk, sizeof(m->disk), "%s", disk);
    m->start = now_seconds();
    // Without readable counters at the start there is nothing to subtract from, so later samples
    // report time only.
    m->stats_ok = read_counters(disk, &m->start_read, &m->start_written) == 0;
}

tarnwick_job_sample tarnwick_meter_sample(const tarnwick_job_meter *m, int percent)
{
    tarnwick_job_sample s = {};
    s.elapsed = now_seconds() - m->start;
    s.seconds_left = -1;
    uint64_t r = 0, w = 0;
    if (m->stats_ok && read_counters(m->disk, &r, &w) == 0) {
        s.bytes = (since(r, m->start_read) + since(w, m->start_written)) * 512;
        if (s.elapsed > 0.05)
            s.rate = static_cast<double>(s.bytes) / 1048576 / s.elapsed;
    }
    // The percentage counts the engine's steps, not bytes: an estimate, shown once it has moved.
    // At least one second, so a job that is not done never says 0:00 left.
    if (percent >= 5 && percent < 100 && s.elapsed >= 0.1)
        s.seconds_left = std::max(1, static_cast<int>(s.elapsed * (100 - percent) / percent + 0.5));
    if (percent >= 100)
        s.seconds_left = 0;
    return s;
}

// Fractions are cut off and minutes do not roll over into hours: 3700 seconds give "61:40", a
// negative time "0:00".
void tarnwick_format_clock(char *out, unsigned long len, double seconds)
{
    unsigned long s = seconds > 0 ? static_cast<unsigned long>(seconds) : 0;
    snprintf(out, len, "%lu:%02lu", s / 60, s % 60);
}
