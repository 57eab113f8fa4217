#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

char g_log_file[4096] = "./log.txt";
pthread_mutex_t g_log_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

// A log file of this size or more is deleted at start-up.
const long long kLogLimit = 4194304;

// Tools and fuzz targets that keep no log name /dev/null.
bool is_null_device(const struct stat &st)
{
    return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

// The log file for appending: never through a symbolic link (root would append to the link's
// target), never a FIFO or device (which could block or be anything); -1 when it cannot be used.
int open_log_file(const char *path)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || is_null_device(st))) {
        close(fd);
        return -1;
    }
    return fd;
}

void write_entry(bool add_newline, const char *fmt, va_list ap)
{
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);

    char msg[512];
    vsnprintf(msg, sizeof(msg), fmt, ap);

    char entry[600];
    int n = snprintf(entry, sizeof(entry),
                     add_newline ? "[%04u/%02u/%02u %02u:%02u:%02u] %s\n" : "[%04u/%02u/%02u %02u:%02u:%02u] %s",
                     static_cast<unsigned>(tmv.tm_year + 1900), static_cast<unsigned>(tmv.tm_mon + 1),
                     static_cast<unsigned>(tmv.tm_mday), static_cast<unsigned>(tmv.tm_hour),
                     static_cast<unsigned>(tmv.tm_min), static_cast<unsigned>(tmv.tm_sec), msg);
    if (n < 0)
        return;
    size_t len = static_cast<size_t>(n) < sizeof(entry) ? static_cast<size_t>(n) : sizeof(entry) - 1;

    pthread_mutex_lock(&g_log_mutex);
    int fd = open_log_file(g_log_file);
    if (fd >= 0) {
        // One write, so entries of this process never interleave inside a line.
        ssize_t w;
        do
            w = write(fd, entry, len);
        while (w < 0 && errno == EINTR);
        close(fd);
    }
    pthread_mutex_unlock(&g_log_mutex);
}

} // namespace

void tarnwick_syslog(int level, const char *fmt, ...)
{
    (void)level;
    va_list ap;
    va_start(ap, fmt);
    write_entry(false, fmt, ap);
    va_end(ap);
}

void tarnwick_syslog_newline(int level, const char *fmt, ...)
{
    (void)level;
    va_list ap;
    va_start(ap, fmt);
    write_entry(true, fmt, ap);
    va_end(ap);
}

void tarnwick_syslog_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    write_entry(false, fmt, ap);
    va_end(ap);
}

long long tarnwick_log_init(const char *path)
{
    pthread_mutex_init(&g_log_mutex, nullptr);
    snprintf(g_log_file, sizeof(g_log_file), "%s", path ? path : "./log.txt");
    struct stat st;
    long long size = 0;
    if (lstat(g_log_file, &st) == 0) {
        if (is_null_device(st))
            return 0;
        if (!S_ISREG(st.st_mode)) {
            // Nothing is written through it; the program goes on without a log file.
            fprintf(stderr, "log file <%s> is not a regular file; no log is written\n", g_log_file);
            return 0;
        }
        size = static_cast<long long>(st.st_size);
        if (size >= kLogLimit)
            unlink(g_log_file);
    }
    return size;
}

int tarnwick_log_check(char *why, unsigned long why_len)
{
    struct stat st;
    if (lstat(g_log_file, &st) == 0 && !S_ISREG(st.st_mode) && !is_null_device(st)) {
        snprintf(why, why_len, "the log file %s is not a regular file", g_log_file);
        return 1;
    }
    int fd = open_log_file(g_log_file);
    if (fd < 0) {
        snprintf(why, why_len, "the log file %s cannot be opened: %s", g_log_file, strerror(errno));
        return 1;
    }
    close(fd);
    return 0;
}

void tarnwick_log_exit(void)
{
    pthread_mutex_destroy(&g_log_mutex);
}
