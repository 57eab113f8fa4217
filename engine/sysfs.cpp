// Small readers of the kernel's text files: one sysfs attribute, and the block driver list of
// /proc/devices.
#include "disk.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "log.h"

int tarnwick_get_sys_file_line(char *buf, int buflen, const char *fmt, ...)
{
    char path[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(path, sizeof(path), fmt, ap);
    va_end(ap);

    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        tarnwick_syslog(2, "%s not exist \n", path);
        return 1;
    }
    // With no room for text the call only tells whether the file exists and can be opened.
    if (buflen <= 0) {
        close(fd);
        return 0;
    }
    // Zeroing the buffer and reading at most buflen - 1 bytes keeps the text terminated, however
    // short the read.
    memset(buf, 0, static_cast<size_t>(buflen));
    size_t want = static_cast<size_t>(buflen) - 1;
    size_t got = 0;
    // Reads until the buffer is full or the file ends, so a file of several lines comes back with
    // its inner newlines; only trailing blanks are trimmed.
    while (got < want) {
        ssize_t n = read(fd, buf + got, want - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    while (got > 0 && (buf[got - 1] == ' ' || buf[got - 1] == '\t' || buf[got - 1] == '\r' || buf[got - 1] == '\n'))
        buf[--got] = '\0';
    return 0;
}

int tarnwick_check_blk_major_in(const char *devices_file, int major, const char *drv)
{
    FILE *fp = fopen(devices_file, "r");
    if (!fp)
        return 0;
    char line[64];
    bool in_block = false;
    int result = 0;
    while (fgets(line, sizeof(line), fp)) {
        // Character devices are listed first and reuse the same numbers, so nothing counts before
        // the block heading.
        if (!in_block) {
            in_block = strncmp(line, "Block devices:", 14) == 0;
            continue;
        }
        const char *p = line;
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p < '0' || *p > '9')
            continue;
        char *end = nullptr;
        long num = strtol(p, &end, 10);
        if (num != major)
            continue;
        // The driver name follows the number after one blank.
        if (*end != '\0')
            end++;
        // Compares only as many characters as drv has, so it is a prefix test: for "  7 loop",
        // major 7 and drv "loop" give 1. The first line with the number decides.
        result = strncmp(end, drv, strlen(drv)) == 0 ? 1 : 0;
        break;
    }
    fclose(fp);
    return result;
}

int tarnwick_check_blk_major(int major, const char *drv)
{
    return tarnwick_check_blk_major_in("/proc/devices", major, drv);
}
