#pragma once
// Running a helper program (the package's worker script, mkntfs) with an argument vector, never
// through a command line a shell would read: its output is merged into one pipe and logged line by
// line as it comes, and the lines that say why it failed are kept for the user.
#include <cstddef>
#include <string>

struct tarnwick_run_opts {
    const char *input;        // written to its standard input before it starts (null: empty input)
    const char *const *env;   // "NAME=value" entries added to the environment, null-terminated; may be null
    int pass_fd;              // a descriptor handed to it as descriptor 3, or -1
};

// The programs this process runs as root come from the system's directories, never from the
// caller's PATH (a directory another user can write would let them run anything as root).
extern const char *const TARN_HELPER_DIRS[]; // /usr/sbin, /usr/bin, /sbin, /bin; null-terminated

// The full path of a helper program of that name in the first of TARN_HELPER_DIRS that has it as
// an executable file; 0, or 1 when none does (path untouched then).
int tarnwick_helper_path(const char *name, std::string *path);

// Runs argv[0]: a name without a slash is looked up in TARN_HELPER_DIRS only, and the program gets
// those directories as its PATH. Returns its exit status, 128 + the signal number when it was
// killed, or -1 when it could not be started or is not installed (logged, and why says which helper
// is missing). why receives the
// tail of its output from its last line beginning with "Refused:", "FAILED:" or "Error", else its
// last line; empty when it printed nothing.
int tarnwick_run_logged(const char *const argv[], const tarnwick_run_opts &opts, char *why, size_t why_len);
