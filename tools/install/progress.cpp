// Progress display. The engine reports a step counter (shown as a percentage); bytes moved come
// from the kernel's counters of the disk in /sys/block/<name>/stat, so MiB/s is what really
// reached or left the disk.
#include "progress.h"

#include <cstring>
#include <ctime>
#include <sys/ioctl.h>
#include <unistd.h>

#include "disk.h"
#include "status.h"

namespace {

struct phase {
    uint32_t first_step; // the first engine step of the phase
    const char *name;
};

// Engine steps (1 to 62) and what the job does from there on.
const phase kPhases[] = {
    {0, "starting"},
    {2, "checking the disk"},
    {3, "clearing the start and end of the disk"},
    {4, "decoding the stage-1 boot image"},
    {5, "decoding the EFI partition image"},
    {38, "formatting the data partition (exFAT)"},
    {39, "preparing the EFI partition image"},
    {40, "writing the EFI partition"},
    {49, "writing the stage-1 boot image"},
    {50, "flushing to the disk"},
    {51, "verifying the EFI partition"},
    {60, "writing the partition table"},
    {61, "flushing to the disk"},
    {62, "finished"},
};

uint64_t since(uint64_t now, uint64_t then)
{
    return now >= then ? now - then : 0; // counters start again when a device is re-created
}

double now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Sectors read and written so far (fields 3 and 7 of the stat file); 0 when unreadable.
int read_disk_counters(const char *disk, uint64_t *read, uint64_t *written)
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

// The smallest engine step that the dispatcher shows as this percentage.
uint32_t step_of_percent(int percent)
{
    for (uint32_t step = 0; step <= TARN_PROGRESS_IDLE; step++)
        if (static_cast<int>(tarnwick_progress_percent(step)) >= percent)
            return step;
    return TARN_PROGRESS_IDLE;
}

size_t terminal_columns(FILE *out)
{
    winsize ws;
    if (ioctl(fileno(out), TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0)
        return 0;
    return ws.ws_col;
}

void format_elapsed(char *out, size_t len, double seconds)
{
    unsigned long s = static_cast<unsigned long>(seconds);
    snprintf(out, len, "%02lu:%02lu", s / 60, s % 60);
}

// MiB moved to and from the disk since the job began, and the average rate.
void moved(inst_progress *p, double elapsed, double *mib, double *rate)
{
    *mib = 0;
    *rate = 0;
    uint64_t r = 0, w = 0;
    if (!p->stats_ok || read_disk_counters(p->disk, &r, &w) != 0)
        return;
    uint64_t sectors = since(r, p->start_read) + since(w, p->start_written);
    *mib = static_cast<double>(sectors) * 512 / 1048576;
    if (elapsed > 0.05)
        *rate = *mib / elapsed;
}

} // namespace

const char *inst_phase_name(int percent)
{
    uint32_t step = step_of_percent(percent);
    const char *name = kPhases[0].name;
    for (const phase &ph : kPhases)
        if (step >= ph.first_step)
            name = ph.name;
    return name;
}

void inst_progress_begin(inst_progress *p, FILE *out, const char *verb, const char *disk)
{
    memset(p, 0, sizeof(*p));
    p->out = out;
    p->tty = isatty(fileno(out));
    p->verb = verb;
    snprintf(p->disk, sizeof(p->disk), "%s", disk);
    p->start = now_seconds();
    p->stats_ok = read_disk_counters(disk, &p->start_read, &p->start_written) == 0;
    p->last_percent = -1;
}

void inst_progress_show(inst_progress *p, int percent, int failed)
{
    const char *phase_name = percent == 100 && failed ? "failed" : inst_phase_name(percent);
    double elapsed = now_seconds() - p->start;
    char clock[48];
    format_elapsed(clock, sizeof(clock), elapsed);
    double mib, rate;
    moved(p, elapsed, &mib, &rate);
    char speed[32] = "";
    if (p->stats_ok)
        snprintf(speed, sizeof(speed), "%.1f MiB/s", rate);

    if (p->tty) {
        const int bar = 30;
        int filled = percent * bar / 100;
        char cells[bar + 1];
        for (int i = 0; i < bar; i++)
            cells[i] = i < filled ? '#' : '-';
        cells[bar] = '\0';
        char line[256];
        snprintf(line, sizeof(line), "[%s] %3d%%  %-40s %12s  %s", cells, percent, phase_name, speed, clock);
        // A line longer than the terminal would wrap, and the next redraw would start a new line.
        size_t cols = terminal_columns(p->out);
        if (cols > 1 && strlen(line) >= cols)
            line[cols - 1] = '\0';
        fprintf(p->out, "\r%s\033[K", line);
        fflush(p->out);
    } else if (percent != p->last_percent || phase_name != p->last_phase) {
        fprintf(p->out, "%s %s: %3d%% %s%s%s, %s\n", p->verb, p->disk, percent, phase_name, speed[0] ? ", " : "",
                speed, clock);
        fflush(p->out);
    }
    p->last_percent = percent;
    p->last_phase = phase_name;
}

void inst_progress_end(inst_progress *p, int ok)
{
    double elapsed = now_seconds() - p->start;
    if (p->tty)
        fputc('\n', p->out);
    char clock[48];
    format_elapsed(clock, sizeof(clock), elapsed);
    uint64_t r = 0, w = 0;
    if (p->stats_ok && read_disk_counters(p->disk, &r, &w) == 0)
        fprintf(p->out, "%s %s %s after %s: %.1f MiB written, %.1f MiB read\n", p->verb, p->disk,
                ok ? "finished" : "stopped", clock,
                static_cast<double>(since(w, p->start_written)) * 512 / 1048576,
                static_cast<double>(since(r, p->start_read)) * 512 / 1048576);
    else
        fprintf(p->out, "%s %s %s after %s\n", p->verb, p->disk, ok ? "finished" : "stopped", clock);
    fflush(p->out);
}
