// Progress display over the engine's step counter (shown as a percentage) and the disk's own
// counters of bytes moved, so MiB/s is what really reached or left the disk.
#include "progress.h"

#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

#include "text_out.h"

namespace {

// Gives 0 when out is no terminal or reports no width; inst_progress_show then leaves its line
// uncut.
size_t terminal_columns(FILE *out)
{
    winsize ws;
    if (ioctl(fileno(out), TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0)
        return 0;
    return ws.ws_col;
}

// "0:42 left" once the time left can be told, else empty.
void format_left(char *out, size_t len, const tarnwick_job_sample &s)
{
    out[0] = '\0';
    // Zero or a negative value means there is no estimate, and out stays the empty string that
    // callers test for.
    if (s.seconds_left <= 0)
        return;
    char clock[24];
    tarnwick_format_clock(clock, sizeof(clock), s.seconds_left);
    snprintf(out, len, "%s left", clock);
}

void show_json(inst_progress *p, int percent, const char *phase, const tarnwick_job_sample &s)
{
    fprintf(p->out, "{\"phase\":");
    // The phase is the only text in the object, so it alone needs escaping; the other fields are
    // numbers.
    inst_json_string(p->out, phase);
    fprintf(p->out, ",\"percent\":%d,\"bytes\":%llu,\"rate\":%.1f,\"seconds_left\":%d}\n", percent,
            static_cast<unsigned long long>(s.bytes), s.rate, s.seconds_left);
    fflush(p->out);
}

} // namespace

void inst_progress_begin(inst_progress *p, FILE *out, int json, const char *verb, const char *disk, const char *fs)
{
    memset(p, 0, sizeof(*p));
    p->out = out;
    p->json = json;
    p->tty = !json && isatty(fileno(out));
    p->verb = verb;
    p->fs = fs;
    tarnwick_meter_begin(&p->meter, disk);
    // Together with last_phase, null from the memset, this makes a first call at 0 percent count
    // as a change, so it is printed.
    p->last_percent = -1;
}

void inst_progress_show(inst_progress *p, int percent, int failed)
{
    tarnwick_step step = tarnwick_step_of_percent(percent);
    const char *phase = percent == 100 && failed ? "failed" : tarnwick_step_name(step, p->fs);
    // At the end the rate is the job's average, whatever the last step did.
    inst_progress_show_phase(p, percent, phase, tarnwick_step_moves_data(step) || (percent == 100 && !failed));
}

void inst_progress_show_phase(inst_progress *p, int percent, const char *phase, int moves_data)
{
    tarnwick_job_sample s = tarnwick_meter_sample(&p->meter, percent);
    bool changed = percent != p->last_percent || phase != p->last_phase;
    p->last_percent = percent;
    p->last_phase = phase;
    if (p->json) {
        if (changed)
            show_json(p, percent, phase, s);
        return;
    }
    // A rate while the boot images are decoded in memory would be the average of the steps before.
    char speed[32] = "";
    if (p->meter.stats_ok && moves_data)
        snprintf(speed, sizeof(speed), "%.1f MiB/s", s.rate);
    char left[40];
    format_left(left, sizeof(left), s);

    if (p->tty) {
        const int bar = 18;
        int filled = percent * bar / 100;
        char cells[bar + 1];
        for (int i = 0; i < bar; i++)
            cells[i] = i < filled ? '#' : '-';
        cells[bar] = '\0';
        char line[256];
        snprintf(line, sizeof(line), "[%s] %3d%% %-29s %s  %s", cells, percent, phase, speed, left);
        // A line longer than the terminal would wrap, and the next redraw would start a new line.
        size_t cols = terminal_columns(p->out);
        if (cols > 1 && strlen(line) >= cols)
            line[cols - 1] = '\0';
        fprintf(p->out, "\r%s\033[K", line);
        fflush(p->out);
    } else if (changed) {
        char clock[32];
        tarnwick_format_clock(clock, sizeof(clock), s.elapsed);
        fprintf(p->out, "%s %s: %3d%% %s%s%s, %s%s%s\n", p->verb, p->meter.disk, percent, phase, speed[0] ? ", " : "",
                speed, clock, left[0] ? ", " : "", left);
        fflush(p->out);
    }
}

void inst_progress_end(inst_progress *p, int ok)
{
    if (p->json)
        return;
    // Sampled at 100 even for a stopped job, because only the elapsed time and the bytes are used
    // here.
    tarnwick_job_sample s = tarnwick_meter_sample(&p->meter, 100);
    if (p->tty)
        fputc('\n', p->out);
    char clock[32];
    tarnwick_format_clock(clock, sizeof(clock), s.elapsed);
    if (p->meter.stats_ok)
        fprintf(p->out, "%s %s %s after %s: %.1f MiB moved\n", p->verb, p->meter.disk, ok ? "finished" : "stopped",
                clock, static_cast<double>(s.bytes) / 1048576);
    else
        fprintf(p->out, "%s %s %s after %s\n", p->verb, p->meter.disk, ok ? "finished" : "stopped", clock);
    fflush(p->out);
}
