/*
 * Starts a program with fork and exec, follows it without blocking and ends it with a signal.
 * child_start fills a child_process with the pid and the read end of the output pipe, which the
 * caller must close. child_poll and child_stop reap the process and store its wait status there,
 * and child_run_capture combines these steps for a program that runs to its end within a time
 * limit.
 */
#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// The monotonic clock keeps deadlines right when the system time is changed.
long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

int child_start(child_process *child, const std::vector<std::string> &argv,
                const std::vector<child_fd> &pass_fds, std::string *error)
{
    // Set before anything can fail, so that after an error child_poll and child_stop find pid -1
    // and do nothing.
    child->pid = -1;
    child->output_fd = -1;
    child->exited = false;
    child->status = 0;
    if (argv.empty()) {
        *error = "no program to start";
        return -1;
    }
    // The pointers refer to the strings in argv, which outlive the exec; the null pointer ends the
    // list as execvp requires.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        *error = std::string("cannot create a pipe: ") + strerror(errno);
        return -1;
    }
    // The child reports a failed exec through this pipe; it closes on a successful exec.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        *error = std::string("cannot create a pipe: ") + strerror(errno);
        close(out[0]);
        close(out[1]);
        return -1;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("cannot start a process: ") + strerror(errno);
        close(out[0]);
        close(out[1]);
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers a parent that dies after prctl. If it died between fork and
        // prctl, the child has a new parent by now and leaves by itself.
        if (getppid() != parent)
            _exit(127);
        setpgid(0, 0);  // a Ctrl-C on the terminal goes to the recorder, which stops QEMU itself
        signal(SIGPIPE, SIG_DFL);
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            if (null_fd != 0)
                close(null_fd);
        }
        dup2(out[1], 1);
        dup2(out[1], 2);
        // Every descriptor first out of the way of the numbers it goes to, then to its number
        // (dup2 clears close-on-exec on the copy).
        std::vector<int> moved;
        // With 5 going to 6 and 6 going to 5, a direct dup2 would overwrite 6 before it was
        // copied; copies from 100 upwards avoid that.
        for (const child_fd &p : pass_fds)
            moved.push_back(fcntl(p.fd, F_DUPFD_CLOEXEC, 100));
        for (size_t i = 0; i < pass_fds.size(); i++) {
            if (moved[i] < 0 || dup2(moved[i], pass_fds[i].number) < 0)
                _exit(127);
        }
        execvp(args[0], args.data());
        int err = errno;
        ssize_t ignored = write(report[1], &err, sizeof(err));
        (void)ignored;
        _exit(127);
    }
    // The parent's write ends must go, or the reads on both pipes would never see the end of the
    // data.
    close(out[1]);
    close(report[1]);
    int err = 0;
    ssize_t n;
    do {
        n = read(report[0], &err, sizeof(err));
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    // A whole errno value means exec failed; a successful exec closes the pipe and read returns 0.
    // The failed child is reaped here, as the caller gets no pid.
    if (n == static_cast<ssize_t>(sizeof(err))) {
        *error = "cannot run " + argv[0] + ": " + strerror(err);
        close(out[0]);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    child->pid = pid;
    child->output_fd = out[0];
    return 0;
}

bool child_poll(child_process *child)
{
    if (child->exited || child->pid < 0)
        return true;
    int status;
    pid_t r = waitpid(child->pid, &status, WNOHANG);
    if (r == child->pid) {
        child->exited = true;
        child->status = status;
    }
    return child->exited;
}

void child_stop(child_process *child, int grace_ms)
{
    // Polling first keeps a signal from going to a pid that has been reaped and may belong to
    // another process.
    if (child->pid < 0 || child_poll(child))
        return;
    kill(child->pid, SIGTERM);
    long long deadline = now_ms() + grace_ms;
    while (now_ms() < deadline) {
        if (child_poll(child))
            return;
        usleep(20000);
    }
    // SIGKILL cannot be caught or ignored, so the wait after it may block. With grace_ms 0 it
    // follows SIGTERM at once.
    kill(child->pid, SIGKILL);
    int status;
    if (waitpid(child->pid, &status, 0) == child->pid) {
        child->exited = true;
        child->status = status;
    }
}

int child_run_capture(const std::vector<std::string> &argv, int timeout_ms, std::string *output)
{
    child_process child;
    std::string error;
    output->clear();
    if (child_start(&child, argv, {}, &error) != 0)
        return -1;
    long long deadline = now_ms() + timeout_ms;
    char buf[4096];
    bool open_fd = true;
    while (open_fd) {
        long long left = deadline - now_ms();
        if (left <= 0)
            break;
        struct pollfd pfd = {child.output_fd, POLLIN, 0};
        int r = poll(&pfd, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        ssize_t n = read(child.output_fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        // Past 1 MiB the output is still read but dropped, so the child does not block on a full
        // pipe.
        if (n <= 0)
            open_fd = false;
        else if (output->size() < (1u << 20))
            output->append(buf, static_cast<size_t>(n));
    }
    close(child.output_fd);
    // open_fd is still true after a timeout, and the child gets no grace; after the end of its
    // output it has one second to exit.
    child_stop(&child, open_fd ? 0 : 1000);
    if (WIFEXITED(child.status))
        return WEXITSTATUS(child.status);
    // A child ended by SIGKILL (9) gives 137.
    return 128 + WTERMSIG(child.status);
}
