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
    // Sector 0 goes first, on its own: a power cut inside the 64 KiB write can keep any of its
    // pages, and a sector 0 kept over a stage-1 image already zeroed would still show the disk as
    // installed. Once sector 0 is zero no program takes the disk for a Tarnwick disk.
    struct area {
        uint64_t off;
        size_t len;
    };
    const area areas[3] = {{0, 512}, {512, kCleanBytes - 512}, {size >= kCleanBytes ? size - kCleanBytes : 0, kCleanBytes}};
    // Each area is written, flushed and read back past the page cache before the next: a head
    // that could not be cleared (or that the disk dropped silently) keeps its table, and that table
    // keeps its backup; a clean never says it removed tables that are still there.
    for (const area &a : areas) {
        uint64_t off = a.off;
        ssize_t n = tarn_pwrite_full(fd, zeros, a.len, off);
        tarnwick_syslog(2, "write disk at off:%llu writelen:%lld datalen:%d\n", (unsigned long long)off,
                        (long long)n, (int)a.len);
        if (n != static_cast<ssize_t>(a.len)) {
            // Named by the 64 KiB area it belongs to.
            tarnwick_fail_write(n < 0 ? errno : 0, "clearing %d KiB at byte %llu", (int)(kCleanBytes / 1024),
                                (unsigned long long)(off < kCleanBytes ? 0 : off));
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
        if (tarnwick_verify_region(fd, off, zeros, a.len, "cleared area") != 0) {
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
