#pragma once
// Runs the package's worker script for the non-destructive install.
#include <cstddef>

// Starts "sh ./tool/TarnwickWorker.sh -i -n <disk_name>" from the current directory with the answer
// "y" and a line feed on its standard input and TARNWICK_SECURE_BOOT set to 1 or 0 from
// secure_boot, logs its standard output and standard error piece by piece while it runs, and
// returns its exit status: 0 success; 1 when it could not be started; 128 + the signal number when
// it was killed. why receives the lines in which it said why it refused or failed. The disk name
// is passed as one argument, never through a command line the shell would read.
int tarnwick_run_worker_script(const char *disk_name, int secure_boot, char *why, size_t why_len);
