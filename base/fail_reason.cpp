#include "fail_reason.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <pthread.h>

#include "log.h"

namespace {

pthread_mutex_t g_reason_mutex = PTHREAD_MUTEX_INITIALIZER;
char g_reason[512] = "";

} // namespace

void tarnwick_reason_clear(void)
{
    pthread_mutex_lock(&g_reason_mutex);
    g_reason[0] = '\0';
    pthread_mutex_unlock(&g_reason_mutex);
}

void tarnwick_reason_note(const char *text)
{
    pthread_mutex_lock(&g_reason_mutex);
    if (g_reason[0] == '\0') {
        snprintf(g_reason, sizeof(g_reason), "%s", text);
        size_t n = strlen(g_reason);
        // A text made only of these characters trims down to empty, so the slot still counts as
        // free for the next note.
        while (n > 0 && (g_reason[n - 1] == '\n' || g_reason[n - 1] == '\r' || g_reason[n - 1] == ' '))
            g_reason[--n] = '\0';
    }
    pthread_mutex_unlock(&g_reason_mutex);
}

void tarnwick_fail(const char *fmt, ...)
{
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    tarnwick_syslog_newline(1, "%s", msg);
    tarnwick_reason_note(msg);
}

const char *const TARN_WRITE_PROTECTED_TEXT =
    "the disk is write-protected (read-only): nothing was written. Unlock it (the lock switch of an SD card or "
    "stick), plug it in again and refresh the list; a loop device attached with losetup -r must be attached again "
    "without -r";

int tarnwick_errno_write_protected(int err)
{
    return err == EPERM || err == EROFS || err == EACCES;
}

void tarnwick_fail_write(int err, const char *fmt, ...)
{
    char what[400];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(what, sizeof(what), fmt, ap);
    va_end(ap);
    const char *sys = err ? strerror(err) : "the disk took less than was written";
    tarnwick_syslog_newline(1, "%s failed: %s", what, sys);
    if (tarnwick_errno_write_protected(err)) {
        tarnwick_reason_note(TARN_WRITE_PROTECTED_TEXT);
        return;
    }
    char msg[512];
    snprintf(msg, sizeof(msg), "%s failed: %s", what, sys);
    tarnwick_reason_note(msg);
}

void tarnwick_reason_get(char *out, size_t len)
{
    if (len == 0)
        return;
    pthread_mutex_lock(&g_reason_mutex);
    snprintf(out, len, "%s", g_reason);
    pthread_mutex_unlock(&g_reason_mutex);
}
