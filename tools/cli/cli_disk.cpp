/*
 * Turns command-line text and device paths into checked values and descriptors for the
 * subcommands, and reports the outcome of their output. Sector numbers and sysfs sizes are both
 * accumulated digit by digit under the same bound, so multiplying by 512 cannot overflow. A
 * writer's descriptor carries its claim on the target, so it has to stay open through the last
 * write and the flush. Messages go to standard output, except the one about standard output
 * itself.
 */
#include "cli_disk.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "disk_io.h"
#include "tables.h"

int cli_parse_sector(const char *text, uint64_t *sector)
{
    if (text == nullptr || *text == '\0')
        return 1;
    uint64_t value = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return 1;
        unsigned digit = static_cast<unsigned>(*p - '0');
        // UINT64_MAX / 512 is 36028797018963967: that number passes, while a final 8 gives
        // 3602879701896396 > 3602879701896395 and is refused before the multiplication can wrap.
        if (value > (UINT64_MAX / 512 - digit) / 10)
            return 1;
        value = value * 10 + digit;
    }
    *sector = value;
    return 0;
}

uint64_t cli_sysfs_disk_size(const char *device)
{
    const char *name = strncmp(device, "/dev/", 5) == 0 ? device + 5 : device;
    char path[256];
    int len = snprintf(path, sizeof(path), "/sys/block/%s/size", name);
    uint64_t sectors = 0;
    if (len > 0 && len <= 254) {
        if (access(path, F_OK) != 0) {
            printf("%s not exist \n", path);
        } else {
            int fd = open(path, O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                char text[65];
                ssize_t n = tarn_pread_full(fd, text, 64, 0);
                close(fd);
                // The text is not terminated, so n bounds the scan; a failed read (negative n)
                // leaves sectors at 0, and the newline after the number ends it.
                for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; i++) {
                    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
                    if (sectors > (UINT64_MAX / 512 - digit) / 10) {
                        sectors = 0;
                        break;
                    }
                    sectors = sectors * 10 + digit;
                }
            }
        }
    }
    if (sectors == 0)
        printf("disk %s size %llu bytes\n", device, 0ULL);
    return sectors * 512;
}

int cli_open_writer(const char *device)
{
    // O_EXCL without O_CREAT claims a block device; on any other file it has no effect, and the
    // lock below takes its place.
    int fd = open(device, O_RDWR | O_EXCL | O_CLOEXEC);
    if (fd < 0) {
        // Saved first because printf may change errno.
        int err = errno;
        printf("Failed to open %s\n", device);
        if (err == EBUSY)
            printf("%s is in use: a file system on it is mounted, or another program writes to it\n", device);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        printf("Failed to open %s\n", device);
        close(fd);
        return -1;
    }
    // LOCK_NB makes a held lock fail at once instead of waiting.
    if (!S_ISBLK(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        printf("Failed to open %s\n", device);
        if (errno == EWOULDBLOCK)
            printf("%s is in use: another program writes to it\n", device);
        close(fd);
        return -1;
    }
    return fd;
}

void cli_table_log(int level, const char *text)
{
    if (level == TARN_TABLE_FAILED)
        fputs(text, stdout);
}

int cli_flush(int fd, const char *device)
{
    if (fsync(fd) == 0)
        return 0;
    printf("Failed to flush %s err:%d\n", device, errno);
    return 1;
}

int cli_finish_output(void)
{
    // ferror also catches a write that failed earlier, when the final fflush has nothing left to
    // write and succeeds.
    if (fflush(stdout) == 0 && !ferror(stdout))
        return 0;
    fprintf(stderr, "Failed to write standard output: %s\n", strerror(errno));
    return 1;
}
