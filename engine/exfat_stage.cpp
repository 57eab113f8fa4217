#include "exfat_stage.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "disk_io.h"
#include "disk_verify.h"
#include "exfat_format.h"
#include "log.h"

namespace {

const size_t kBlock = 1048576;

// Calls fn(offset, length) for every stretch of data in the memory file, in pieces of at most
// kBlock bytes, until fn returns non-zero; returns that value, 1 on a seek error, else 0.
template <typename Fn> int for_each_data_piece(const tarnwick_exfat_stage *stage, Fn fn)
{
    off_t pos = 0;
    for (;;) {
        off_t data = lseek(stage->memfd, pos, SEEK_DATA);
        if (data < 0)
            return errno == ENXIO ? 0 : 1;
        off_t hole = lseek(stage->memfd, data, SEEK_HOLE);
        if (hole < 0)
            return 1;
        for (off_t at = data; at < hole;) {
            size_t len = static_cast<size_t>(hole - at) < kBlock ? static_cast<size_t>(hole - at) : kBlock;
            int rc = fn(static_cast<uint64_t>(at), len);
            if (rc != 0)
                return rc;
            at += static_cast<off_t>(len);
        }
        pos = hole;
    }
}

} // namespace

int tarnwick_exfat_stage_build(tarnwick_exfat_stage *stage, const char *devpath, uint64_t part1_bytes,
                               int cluster_shift)
{
    stage->bytes = exfat_volume_start + part1_bytes;
    stage->memfd = memfd_create("tarnwick-exfat", MFD_CLOEXEC);
    if (stage->memfd < 0 || ftruncate(stage->memfd, static_cast<off_t>(stage->bytes)) != 0) {
        tarnwick_syslog(1, "failed to create the exFAT volume in memory err:%d\n", errno);
        tarnwick_exfat_stage_release(stage);
        return 1;
    }
    g_tarn_exfat_disk_fd = stage->memfd;
    g_tarn_exfat_part_size = static_cast<int64_t>(part1_bytes);
    int rc = tarnwick_format_exfat(devpath, cluster_shift);
    g_tarn_exfat_disk_fd = -1;
    if (rc != 0)
        tarnwick_exfat_stage_release(stage);
    return rc;
}

int tarnwick_exfat_stage_copy(const tarnwick_exfat_stage *stage, int disk_fd)
{
    uint8_t *buf = static_cast<uint8_t *>(malloc(kBlock));
    if (!buf)
        return 1;
    int rc = for_each_data_piece(stage, [&](uint64_t at, size_t len) {
        if (tarn_pread_full(stage->memfd, buf, len, at) != static_cast<ssize_t>(len))
            return 1;
        ssize_t n = tarn_pwrite_full(disk_fd, buf, len, at);
        if (n == static_cast<ssize_t>(len))
            return 0;
        tarnwick_syslog(1, "write exFAT volume off:%llu writelen:%lld datalen:%llu [ failed ]\n",
                        (unsigned long long)at, (long long)n, (unsigned long long)len);
        return 1;
    });
    free(buf);
    return rc;
}

int tarnwick_exfat_stage_verify(const tarnwick_exfat_stage *stage, int disk_fd)
{
    uint8_t *buf = static_cast<uint8_t *>(malloc(kBlock));
    if (!buf)
        return 1;
    int rc = for_each_data_piece(stage, [&](uint64_t at, size_t len) {
        if (tarn_pread_full(stage->memfd, buf, len, at) != static_cast<ssize_t>(len))
            return 1;
        return tarnwick_verify_region(disk_fd, at, buf, len, "exFAT volume");
    });
    free(buf);
    return rc;
}

void tarnwick_exfat_stage_release(tarnwick_exfat_stage *stage)
{
    if (stage->memfd >= 0)
        close(stage->memfd);
    stage->memfd = -1;
}
