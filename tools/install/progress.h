#pragma once
// How a running install or update is shown: a bar redrawn in place on a terminal, one plain line
// per change of percentage or phase otherwise (logs, pipes, scripts).
#include <cstdint>
#include <cstdio>

struct inst_progress {
    FILE *out;
    int tty;                 // draw the bar in place
    const char *verb;        // "install", "update"
    char disk[32];
    double start;            // monotonic seconds
    uint64_t start_read;     // the disk's sector counters when the job started
    uint64_t start_written;
    int stats_ok;            // the counters could be read
    int last_percent;
    const char *last_phase;
};

// The step of the engine's job that a percentage of the dispatcher stands for.
const char *inst_phase_name(int percent);

void inst_progress_begin(inst_progress *p, FILE *out, const char *verb, const char *disk);
// failed: the engine reports a failed job (shown once it has ended).
void inst_progress_show(inst_progress *p, int percent, int failed);
// Ends the bar's line and prints the totals.
void inst_progress_end(inst_progress *p, int ok);
