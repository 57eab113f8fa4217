#include "disk_verify.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "disk_io.h"
#include "log.h"

namespace {

const size_t kAlign = 4096;
const size_t kChunk = 1048576;

} // namespace

long long tarnwick_read_uncached(int fd, void *buf, size_t len, uint64_t offset)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return -1;
    bool direct = fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
    if (!direct) {
        // A device or file without O_DIRECT: its cached pages are written back and dropped first.
        fdatasync(fd);
        if (ioctl(fd, BLKFLSBUF, 0) != 0)
            posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    }
    uint64_t device_end = tarn_fd_size(fd);
    uint64_t first = offset / kAlign * kAlign;
    void *chunk = nullptr;
    long long done = 0;
    if (posix_memalign(&chunk, kAlign, kChunk) != 0) {
        chunk = nullptr;
        done = -1;
    }
    // Aligned chunks around the wanted range; a chunk ends at the device's end at the latest,
    // which is a multiple of its logical block size.
    for (uint64_t at = first; chunk && static_cast<size_t>(done) < len;) {
        uint64_t want = kChunk;
        if (device_end && at + want > device_end)
            want = device_end > at ? device_end - at : 0;
        if (want == 0)
            break;
        ssize_t n = tarn_pread_full(fd, chunk, static_cast<size_t>(want), at);
        uint64_t skip = at < offset ? offset - at : 0;
        if (n <= 0 || static_cast<uint64_t>(n) <= skip) {
            if (done == 0)
                done = -1;
            break;
        }
        size_t take = static_cast<size_t>(static_cast<uint64_t>(n) - skip);
        if (take > len - static_cast<size_t>(done))
            take = len - static_cast<size_t>(done);
        memcpy(static_cast<char *>(buf) + done, static_cast<char *>(chunk) + skip, take);
        done += static_cast<long long>(take);
        if (static_cast<uint64_t>(n) < want)
            break;
        at += want;
    }
    free(chunk);
    if (direct)
        fcntl(fd, F_SETFL, flags);
    return done;
}

int tarnwick_verify_region(int fd, uint64_t offset, const void *expected, size_t len, const char *what)
{
    uint8_t *got = static_cast<uint8_t *>(malloc(len ? len : 1));
    if (!got) {
        tarnwick_syslog(1, "%s read back failed: no memory\n", what);
        return 1;
    }
    long long n = tarnwick_read_uncached(fd, got, len, offset);
    int rc = n == static_cast<long long>(len) && memcmp(got, expected, len) == 0 ? 0 : 1;
    if (rc != 0)
        tarnwick_syslog(1, "%s read back differs at %llu\n", what, (unsigned long long)offset);
    free(got);
    return rc;
}
