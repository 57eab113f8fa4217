#include "run_logged.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "log.h"

extern char **environ;

const char *const TARN_HELPER_DIRS[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin", nullptr};

int tarnwick_helper_path(const char *name, std::string *path)
{
    if (!name || !name[0] || strchr(name, '/'))
        return 1;
    for (const char *const *dir = TARN_HELPER_DIRS; *dir; dir++) {
        std::string file = std::string(*dir) + "/" + name;
        struct stat st;
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0) {
            *path = file;
            return 0;
        }
    }
    return 1;
}

namespace {

const char kHelperPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// The input goes into its pipe before the program starts, so writing it can neither block nor
// raise SIGPIPE when the program never reads it.
int input_pipe(int fds[2], const char *input)
{
    if (pipe2(fds, O_CLOEXEC) != 0)
        return 1;
    size_t len = input ? strlen(input) : 0;
    if (len > 0 && write(fds[1], input, len) != static_cast<ssize_t>(len)) {
        close(fds[0]);
        close(fds[1]);
        return 1;
    }
    close(fds[1]);
    return 0;
}

bool starts_reason(const std::string &line)
{
    return line.rfind("Refused:", 0) == 0 || line.rfind("FAILED:", 0) == 0 || line.rfind("Error", 0) == 0 ||
           line.rfind("ERROR", 0) == 0;
}

// Follows the output: a line that names a failure starts the kept text anew, the lines after it
// are added to it; without such a line the last line is kept.
struct reason_tail {
    std::string text;
    bool from_marker = false;
    void add(std::string line)
    {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.empty())
            return;
        if (starts_reason(line)) {
            text = line;
            from_marker = true;
        } else if (from_marker && text.size() < 400) {
            text += " " + line;
        } else if (!from_marker) {
            text = line;
        }
    }
};

} // namespace

int tarnwick_run_logged(const char *const argv[], const tarnwick_run_opts &opts, char *why, size_t why_len)
{
    if (why_len > 0)
        why[0] = '\0';
    std::string program = argv[0];
    if (!strchr(argv[0], '/') && tarnwick_helper_path(argv[0], &program) != 0) {
        tarnwick_syslog(1, "Failed to start %s: not found in /usr/sbin, /usr/bin, /sbin or /bin\n", argv[0]);
        snprintf(why, why_len, "the helper program %s is not installed (looked in /usr/sbin, /usr/bin, /sbin and /bin)",
                 argv[0]);
        return -1;
    }
    int in[2];
    int out[2];
    if (input_pipe(in, opts.input) != 0) {
        tarnwick_syslog(1, "Failed to create pipe code:%d\n", errno);
        return -1;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        tarnwick_syslog(1, "Failed to create pipe code:%d\n", errno);
        close(in[0]);
        return -1;
    }

    // An entry given replaces one of the same name in the inherited environment; PATH is always
    // the system's directories.
    std::vector<const char *> added = {kHelperPath};
    for (const char *const *e = opts.env; e && *e; e++)
        if (strncmp(*e, "PATH=", 5) != 0)
            added.push_back(*e);
    std::vector<char *> env;
    for (char **e = environ; e && *e; e++) {
        bool replaced = false;
        for (const char *add : added) {
            const char *eq = strchr(add, '=');
            size_t n = eq ? static_cast<size_t>(eq - add) + 1 : strlen(add);
            replaced = replaced || strncmp(*e, add, n) == 0;
        }
        if (!replaced)
            env.push_back(*e);
    }
    for (const char *add : added)
        env.push_back(const_cast<char *>(add));
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    if (opts.pass_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, opts.pass_fd, 3);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char *const *>(argv), env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        tarnwick_syslog(1, "Failed to start %s code:%d\n", argv[0], rc);
        close(out[0]);
        snprintf(why, why_len, "%s could not be started: %s", argv[0], strerror(rc));
        return -1;
    }

    reason_tail tail;
    FILE *fp = fdopen(out[0], "r");
    if (fp) {
        char line[256];
        std::string pending;
        while (fgets(line, sizeof(line), fp)) {
            tarnwick_syslog(1, "%s", line);
            pending += line;
            if (!pending.empty() && pending.back() == '\n') {
                tail.add(pending);
                pending.clear();
            }
        }
        tail.add(pending);
        fclose(fp);
    } else {
        close(out[0]);
    }
    snprintf(why, why_len, "%s", tail.text.c_str());

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            tarnwick_syslog(1, "Failed to wait for %s code:%d\n", argv[0], errno);
            return -1;
        }
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A program killed by a signal has not done its work, whatever the low bits of the status say.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}
