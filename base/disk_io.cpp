#include "disk_io.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

ssize_t tarn_pread_full(int fd, void *buf, size_t len, uint64_t offset)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, static_cast<char *>(buf) + done, len - done, static_cast<off_t>(offset + done));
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

namespace {

const size_t kUncachedAlign = 4096;
const size_t kUncachedChunk = 1048576;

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
    // One aligned read covers up to one chunk of wanted bytes together with the partial blocks
    // around them, so a chunk that starts or ends off the alignment costs one read of at most
    // kUncachedChunk + kUncachedAlign bytes, not two of a whole chunk each.
    const size_t room = kUncachedChunk + kUncachedAlign;
    void *chunk = nullptr;
    long long done = 0;
    if (posix_memalign(&chunk, kUncachedAlign, room) != 0) {
        chunk = nullptr;
        done = -1;
    }
    while (chunk && static_cast<size_t>(done) < len) {
        uint64_t pos = offset + static_cast<uint64_t>(done);
        uint64_t at = pos / kUncachedAlign * kUncachedAlign;
        uint64_t end = pos + (len - static_cast<size_t>(done));
        if (end > at + room)
            end = at + room;
        end = (end + kUncachedAlign - 1) / kUncachedAlign * kUncachedAlign;
        // A read ends at the device's end at the latest, which is a multiple of its logical block size.
        if (device_end && end > device_end)
            end = device_end;
        if (end <= at) {
            if (done == 0)
                done = -1;
            break;
        }
        size_t want = static_cast<size_t>(end - at);
        ssize_t n = tarn_pread_full(fd, chunk, want, at);
        uint64_t skip = pos - at;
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
        if (static_cast<size_t>(n) < want)
            break;
    }
    free(chunk);
    if (direct)
        fcntl(fd, F_SETFL, flags);
    return done;
}
