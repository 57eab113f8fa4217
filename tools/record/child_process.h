#pragma once
// Starting QEMU from an argument vector (never through a shell) and ending it.
#include <string>
#include <sys/types.h>
#include <vector>

struct child_process {
    pid_t pid;        // -1 when not running
    int output_fd;    // read end of the child's standard output and standard error, or -1
    bool exited;
    int status;       // wait status once exited
};

// A descriptor handed to the child, and the number it has there.
struct child_fd {
    int fd;
    int number;
};

// Starts argv[0] (looked up in PATH when it has no "/") with standard input from /dev/null and
// standard output and error into a pipe (output_fd). Each of pass_fds is handed to the child
// under its number. The child dies with the recorder (PR_SET_PDEATHSIG), so no guest
// is left running when the recorder is killed. 0 on success; -1 with a message in *error.
int child_start(child_process *child, const std::vector<std::string> &argv,
                const std::vector<child_fd> &pass_fds, std::string *error);

// Reaps the child when it has exited; returns true once it has.
bool child_poll(child_process *child);
// Asks the child to end (SIGTERM), waits up to grace_ms, then kills it (SIGKILL) and reaps it.
void child_stop(child_process *child, int grace_ms);

// Runs argv to completion and returns its standard output and error in *output; the exit status
// (or 128 + signal), -1 when it could not be started. Ends it after timeout_ms.
int child_run_capture(const std::vector<std::string> &argv, int timeout_ms, std::string *output);
