// Clearing a disk: zeros over the first and the last 64 KiB remove the MBR, the primary and the
// backup GPT, so the system and the probe see an empty disk.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "disk_io.h"
#include "disk_verify.h"
#include "fail_reason.h"
#include "log.h"
#include "worker.h"

namespace {

const size_t kCleanBytes = 65536;

} // namespace

int tarnwick_clean_disk(int fd, uint64_t size)
{
    tarnwick_syslog(2, "tarnwick_clean_disk fd:%d size:%llu\n", fd, (unsigned long long)size);
    void *zeros = calloc(1, kCleanBytes);
    if (!zeros) {
        tarnwick_syslog(1, "failed to alloc clean buffer\n");
        return 1;
    }
    int rc = 0;
    uint64_t offsets[2] = {0, size >= kCleanBytes ? size - kCleanBytes : 0};
    // Each area is written, flushed and read back past the page cache before the next: a head
    // that could not be cleared (or that the disk dropped silently) keeps its table, and that table
    // keeps its backup; a clean never says it removed tables that are still there.
    for (uint64_t off : offsets) {
        ssize_t n = tarn_pwrite_full(fd, zeros, kCleanBytes, off);
        tarnwick_syslog(2, "write disk at off:%llu writelen:%lld datalen:%d\n", (unsigned long long)off,
                        (long long)n, (int)kCleanBytes);
        if (n != static_cast<ssize_t>(kCleanBytes)) {
            tarnwick_fail_write(n < 0 ? errno : 0, "clearing %d KiB at byte %llu", (int)(kCleanBytes / 1024),
                                (unsigned long long)off);
            rc = 1;
            break;
        }
        if (fsync(fd) != 0) {
            int err = errno;
            tarnwick_syslog(1, "fsync failed err:%d\n", err);
            tarnwick_fail("flushing the disk failed: %s", strerror(err));
            rc = 1;
            break;
        }
        if (tarnwick_verify_region(fd, off, zeros, kCleanBytes, "cleared area") != 0) {
            rc = 1;
            break;
        }
    }
    free(zeros);
    if (rc != 0)
        tarnwick_syslog(1, "failed to clean the disk\n");
    return rc;
}

int tarnwick_run_clean(int fd, const tarnwick_disk *disk)
{
    tarnwick_syslog(2, "start clean %s ...\n", disk->disk_model);
    int rc = tarnwick_clean_disk(fd, disk->size_in_byte);
    rc |= tarnwick_close_disk(fd, disk);
    tarnwick_reread_partitions(disk->disk_path);
    return rc;
}
