#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

char g_log_file[4096] = "./log.txt";
pthread_mutex_t g_log_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

// A log file of this size or more is deleted at start-up.
const long long kLogLimit = 4194304;

void write_entry(bool add_newline, const char *fmt, va_list ap)
{
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);

    char msg[512];
    vsnprintf(msg, sizeof(msg), fmt, ap);

    pthread_mutex_lock(&g_log_mutex);
    FILE *fp = fopen(g_log_file, "a+");
    if (fp) {
        fprintf(fp, add_newline ? "[%04u/%02u/%02u %02u:%02u:%02u] %s\n" : "[%04u/%02u/%02u %02u:%02u:%02u] %s",
                static_cast<unsigned>(tmv.tm_year + 1900), static_cast<unsigned>(tmv.tm_mon + 1),
                static_cast<unsigned>(tmv.tm_mday), static_cast<unsigned>(tmv.tm_hour),
                static_cast<unsigned>(tmv.tm_min), static_cast<unsigned>(tmv.tm_sec), msg);
        fclose(fp);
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
    if (stat(g_log_file, &st) == 0) {
        size = static_cast<long long>(st.st_size);
        if (size >= kLogLimit)
            unlink(g_log_file);
    }
    return size;
}

void tarnwick_log_exit(void)
{
    pthread_mutex_destroy(&g_log_mutex);
}
