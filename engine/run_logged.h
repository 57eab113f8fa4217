#pragma once
// Running a helper program (the package's worker script, mkntfs) with an argument vector, never
// through a command line a shell would read: its output is merged into one pipe and logged line by
// line as it comes, and the lines that say why it failed are kept for the user.
#include <cstddef>

struct tarnwick_run_opts {
    const char *input;        // written to its standard input before it starts (null: empty input)
    const char *const *env;   // "NAME=value" entries added to the environment, null-terminated; may be null
    int pass_fd;              // a descriptor handed to it as descriptor 3, or -1
};

// Runs argv[0] (looked up on PATH when it holds no slash). Returns its exit status, 128 + the
// signal number when it was killed, or -1 when it could not be started (logged). why receives the
// tail of its output from its last line beginning with "Refused:", "FAILED:" or "Error", else its
// last line; empty when it printed nothing.
int tarnwick_run_logged(const char *const argv[], const tarnwick_run_opts &opts, char *why, size_t why_len);
