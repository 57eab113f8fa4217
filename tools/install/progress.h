#pragma once
// How a running install or update is shown: a bar redrawn in place on a terminal, one plain line
// per change of percentage or step otherwise (logs, pipes, scripts), or one JSON object per line
// with --json.
#include <cstdio>

#include "frontend.h"

struct inst_progress {
    FILE *out;
    int tty;                 // draw the bar in place
    int json;                // JSON lines instead of text
    const char *verb;        // "install", "update"
    const char *fs;          // file system of partition 1 ("exFAT", "NTFS")
    tarnwick_job_meter meter;
    int last_percent;
    const char *last_phase;
};

void inst_progress_begin(inst_progress *p, FILE *out, int json, const char *verb, const char *disk, const char *fs);
// failed: the engine reports a failed job (shown once it has ended).
void inst_progress_show(inst_progress *p, int percent, int failed);
// The same for a job whose steps the engine does not count (clean): the step named by the caller.
// moves_data: the step writes or reads the disk, so a rate is shown.
void inst_progress_show_phase(inst_progress *p, int percent, const char *phase, int moves_data);
// Ends the bar's line and prints the totals (text only).
void inst_progress_end(inst_progress *p, int ok);
