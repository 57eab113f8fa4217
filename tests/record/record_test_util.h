#pragma once
// Helpers of the recorder's tests: running tarnwick-record with its two output streams kept apart,
// and reading the files of a log directory.
#include "shell_helpers.h"
#include "test_util.h"

#include <csignal>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#ifndef TARNWICK_RECORD
#error TARNWICK_RECORD must name the program under test
#endif

namespace record_test {

struct run_result {
    int status;        // exit status, or 128 + signal
    std::string out;
    std::string err;
};

inline std::string read_text(const std::string &path)
{
    std::vector<unsigned char> b = tarn_test::read_file(path);
    return std::string(b.begin(), b.end());
}

// Starts tarnwick-record with args and extra environment entries ("NAME=value"); its output goes
// to the two files. Returns the process id, or -1.
inline pid_t start_recorder(const std::vector<std::string> &args, const std::vector<std::string> &env,
                            const std::string &out_path, const std::string &err_path)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    for (const std::string &e : env)
        putenv(const_cast<char *>(e.c_str()));
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0)
        _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(TARNWICK_RECORD));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// Waits for the process up to timeout_s, killing it after that; returns the exit status, or
// 128 + signal.
inline int wait_recorder(pid_t pid, int timeout_s)
{
    int status = 0;
    for (int waited_ms = 0;; waited_ms += 50) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (r < 0)
            return -1;
        if (waited_ms >= timeout_s * 1000) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "tarnwick-record did not end within " << timeout_s << " s";
            break;
        }
        usleep(50000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline run_result run_recorder(const std::vector<std::string> &args,
                               const std::vector<std::string> &env = {}, int timeout_s = 120)
{
    tarn_test::TempDir tmp;
    pid_t pid = start_recorder(args, env, tmp.file("out"), tmp.file("err"));
    run_result r;
    r.status = pid < 0 ? -1 : wait_recorder(pid, timeout_s);
    r.out = read_text(tmp.file("out"));
    r.err = read_text(tmp.file("err"));
    return r;
}

// The "KEY: value" lines of env.txt.
inline std::map<std::string, std::string> read_env(const std::string &dir)
{
    std::map<std::string, std::string> env;
    std::string text = read_text(dir + "/env.txt");
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        size_t colon = line.find(": ");
        if (colon != std::string::npos)
            env[line.substr(0, colon)] = line.substr(colon + 2);
        start = end + 1;
    }
    return env;
}

// One KEY=value of analysis.meta.
inline std::string meta_value(const std::string &dir, const std::string &key)
{
    std::string text = read_text(dir + "/analysis.meta");
    std::string prefix = key + "=";
    size_t pos = text.find(prefix);
    if (pos == std::string::npos || (pos > 0 && text[pos - 1] != '\n'))
        return "";
    size_t end = text.find('\n', pos);
    return text.substr(pos + prefix.size(), end - pos - prefix.size());
}

inline bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

using tarn_test::quote;

} // namespace record_test
