/*
 * Reads and writes whole ranges at explicit offsets and finds the size of an open disk or image
 * file. The transfer functions loop over partial results and leave the descriptor's file position
 * alone, so callers need no seek and compare the returned count with the length they asked for.
 */
#include "disk_io.h"

#include <cerrno>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// Gives -1 only when an error comes before the first byte. If 1024 of 4096 bytes arrive and the
// next read fails, it returns 1024, as it would at end of file.
ssize_t tarn_pread_full(int fd, void *buf, size_t len, uint64_t offset)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, static_cast<char *>(buf) + done, len - done, static_cast<off_t>(offset + done));
        // A signal interrupted the call before any data moved, so the same range is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return done == 0 ? -1 : static_cast<ssize_t>(done);
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Follows the same rules as tarn_pread_full, so a count below len means the range was not fully
// written.
ssize_t tarn_pwrite_full(int fd, const void *buf, size_t len, uint64_t offset)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = pwrite(fd, static_cast<const char *>(buf) + done, len - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return done == 0 ? -1 : static_cast<ssize_t>(done);
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

uint64_t tarn_fd_size(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    // st_size does not give a block device's capacity, so the kernel is asked. 0 stands for
    // failure as well as for an empty file.
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        if (ioctl(fd, BLKGETSIZE64, &bytes) != 0)
            return 0;
        return bytes;
    }
    if (S_ISREG(st.st_mode))
        return static_cast<uint64_t>(st.st_size);
    return 0;
}
