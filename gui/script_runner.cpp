// The worker script run with an argument vector: its output merged into one pipe and logged as it
// comes, its exit status taken from the wait status.
#include "script_runner.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log.h"

extern char **environ;

namespace {

// The answer is put into its pipe before the script starts, so writing it can neither block nor
// raise SIGPIPE when the script never reads its input.
int answer_pipe(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) != 0)
        return 1;
    static const char answer[] = "y\n";
    if (write(fds[1], answer, 2) != 2) {
        close(fds[0]);
        close(fds[1]);
        return 1;
    }
    close(fds[1]);
    fds[1] = -1;
    return 0;
}

} // namespace

int tarnwick_run_worker_script(const char *disk_name)
{
    int in[2];
    int out[2];
    if (answer_pipe(in) != 0) {
        tarnwick_syslog(1, "Failed to create pipe code:%d\n", errno);
        return 1;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        tarnwick_syslog(1, "Failed to create pipe code:%d\n", errno);
        close(in[0]);
        return 1;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);

    char sh[] = "sh";
    char script[] = "./tool/TarnwickWorker.sh";
    char opt_i[] = "-i";
    char opt_n[] = "-n";
    char name[32];
    snprintf(name, sizeof(name), "%s", disk_name);
    char *argv[] = {sh, script, opt_i, opt_n, name, nullptr};

    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        tarnwick_syslog(1, "Failed to start /bin/sh code:%d\n", rc);
        close(out[0]);
        return 1;
    }

    FILE *fp = fdopen(out[0], "r");
    if (fp) {
        char line[256];
        while (fgets(line, sizeof(line), fp))
            tarnwick_syslog(1, "%s", line);
        fclose(fp);
    } else {
        close(out[0]);
    }

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            tarnwick_syslog(1, "Failed to wait for the worker script code:%d\n", errno);
            return 1;
        }
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A script killed by a signal has not done its work, whatever the low bits of the status say.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}
