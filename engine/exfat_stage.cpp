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

void log_to_syslog(void *, int level, const char *text)
{
    tarnwick_syslog_newline(level, "%s", text);
}

// The formatter's zero callback: the range is noted, nothing is written (the memory file reads
// as zeros where nothing was written).
int note_zero_range(void *ctx, uint64_t offset, uint64_t length)
{
    tarnwick_exfat_stage *stage = static_cast<tarnwick_exfat_stage *>(ctx);
    if (length == 0)
        return 0;
    if (stage->range_count > 0) {
        tarnwick_exfat_range *last = &stage->ranges[stage->range_count - 1];
        if (offset < last->offset + last->length) {
            tarnwick_syslog(1, "exFAT region at %llu overlaps the one before\n", (unsigned long long)offset);
            return 1;
        }
        if (offset == last->offset + last->length) {
            last->length += length;
            return 0;
        }
    }
    if (stage->range_count == TARNWICK_EXFAT_MAX_RANGES) {
        tarnwick_syslog(1, "too many exFAT regions\n");
        return 1;
    }
    stage->ranges[stage->range_count++] = {offset, length};
    return 0;
}

// The end of the range that holds byte at, or 0 when no range holds it.
uint64_t range_end_at(const tarnwick_exfat_stage *stage, uint64_t at)
{
    for (size_t i = 0; i < stage->range_count; i++)
        if (at >= stage->ranges[i].offset && at - stage->ranges[i].offset < stage->ranges[i].length)
            return stage->ranges[i].offset + stage->ranges[i].length;
    return 0;
}

// Every byte the format wrote must lie inside a zeroed range, or the copy would leave it out.
// The memory file tells its data in whole pages, so bytes of a data page outside the ranges must
// be zero. 0 when that holds.
int check_data_inside_ranges(const tarnwick_exfat_stage *stage)
{
    off_t pos = 0;
    for (;;) {
        off_t data = lseek(stage->memfd, pos, SEEK_DATA);
        if (data < 0)
            return errno == ENXIO ? 0 : 1;
        off_t hole = lseek(stage->memfd, data, SEEK_HOLE);
        if (hole < 0)
            return 1;
        for (uint64_t at = static_cast<uint64_t>(data); at < static_cast<uint64_t>(hole);) {
            uint64_t end = range_end_at(stage, at);
            if (end != 0) {
                at = end;
                continue;
            }
            // Up to the next range or the hole, a page at most.
            uint64_t stop = static_cast<uint64_t>(hole);
            for (size_t i = 0; i < stage->range_count; i++)
                if (stage->ranges[i].offset > at && stage->ranges[i].offset < stop)
                    stop = stage->ranges[i].offset;
            unsigned char page[4096];
            size_t len = stop - at < sizeof(page) ? static_cast<size_t>(stop - at) : sizeof(page);
            if (tarn_pread_full(stage->memfd, page, len, at) != static_cast<ssize_t>(len)) {
                tarnwick_syslog(1, "failed to read the exFAT volume in memory at %llu\n", (unsigned long long)at);
                return 1;
            }
            for (size_t k = 0; k < len; k++) {
                if (page[k] != 0) {
                    tarnwick_syslog(1, "exFAT data at %llu outside its regions\n", (unsigned long long)(at + k));
                    return 1;
                }
            }
            at += len;
        }
        pos = hole;
    }
}

// The bytes of [at, at + len) as the format left them: from the memory file when it holds data
// there, else the zero block. Null when the memory file could not be read.
const uint8_t *piece_of(const tarnwick_exfat_stage *stage, uint64_t at, size_t len, uint8_t *buf,
                        const uint8_t *zeros)
{
    off_t data = lseek(stage->memfd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO)
        return zeros;
    if (data < 0)
        return nullptr;
    if (static_cast<uint64_t>(data) >= at + len)
        return zeros;
    return tarn_pread_full(stage->memfd, buf, len, at) == static_cast<ssize_t>(len) ? buf : nullptr;
}

// Calls fn(offset, bytes, length) for every piece of at most kBlock bytes of the stage's ranges;
// stops at the first non-zero result and returns it.
template <typename Fn> int for_each_piece(const tarnwick_exfat_stage *stage, Fn fn)
{
    uint8_t *buf = static_cast<uint8_t *>(malloc(kBlock));
    uint8_t *zeros = static_cast<uint8_t *>(calloc(1, kBlock));
    int rc = buf && zeros ? 0 : 1;
    if (rc != 0)
        tarnwick_syslog(1, "no memory for the exFAT volume's blocks\n");
    for (size_t i = 0; rc == 0 && i < stage->range_count; i++) {
        const tarnwick_exfat_range &r = stage->ranges[i];
        for (uint64_t done = 0; rc == 0 && done < r.length;) {
            size_t len = r.length - done < kBlock ? static_cast<size_t>(r.length - done) : kBlock;
            const uint8_t *bytes = piece_of(stage, r.offset + done, len, buf, zeros);
            rc = bytes ? fn(r.offset + done, bytes, len) : 1;
            done += len;
        }
    }
    free(buf);
    free(zeros);
    return rc;
}

} // namespace

int tarnwick_exfat_stage_build(tarnwick_exfat_stage *stage, const char *devpath, uint64_t part1_bytes,
                               int cluster_shift)
{
    stage->bytes = exfat_volume_start + part1_bytes;
    stage->range_count = 0;
    stage->memfd = memfd_create("tarnwick-exfat", MFD_CLOEXEC);
    if (stage->memfd < 0 || ftruncate(stage->memfd, static_cast<off_t>(stage->bytes)) != 0) {
        tarnwick_syslog(1, "failed to create the exFAT volume in memory err:%d\n", errno);
        tarnwick_exfat_stage_release(stage);
        return 1;
    }
    exfat_target target = {stage->memfd, exfat_volume_start, static_cast<int64_t>(part1_bytes), devpath,
                           log_to_syslog, note_zero_range, stage};
    int rc = tarnwick_format_exfat(&target, cluster_shift);
    if (rc == 0)
        rc = check_data_inside_ranges(stage);
    if (rc != 0)
        tarnwick_exfat_stage_release(stage);
    return rc;
}

int tarnwick_exfat_stage_copy(const tarnwick_exfat_stage *stage, int disk_fd)
{
    return for_each_piece(stage, [&](uint64_t at, const uint8_t *bytes, size_t len) {
        ssize_t n = tarn_pwrite_full(disk_fd, bytes, len, at);
        if (n == static_cast<ssize_t>(len))
            return 0;
        tarnwick_syslog(1, "write exFAT volume off:%llu writelen:%lld datalen:%llu [ failed ]\n",
                        (unsigned long long)at, (long long)n, (unsigned long long)len);
        return 1;
    });
}

int tarnwick_exfat_stage_verify(const tarnwick_exfat_stage *stage, int disk_fd)
{
    return for_each_piece(stage, [&](uint64_t at, const uint8_t *bytes, size_t len) {
        return tarnwick_verify_region(disk_fd, at, bytes, len, "exFAT volume");
    });
}

void tarnwick_exfat_stage_release(tarnwick_exfat_stage *stage)
{
    if (stage->memfd >= 0)
        close(stage->memfd);
    stage->memfd = -1;
    stage->range_count = 0;
}
