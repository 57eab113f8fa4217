#include "data_fs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "disk_io.h"
#include "exfat_format.h"
#include "fail_reason.h"
#include "layout.h"
#include "log.h"
#include "run_logged.h"

namespace {

const uint64_t kLargeClusterFrom = 69206016ULL; // sectors of partition 1 (33 GiB)
const uint32_t kExfatMaxCluster = 65536;        // sectors: 32 MiB
const uint32_t kNtfsMaxCluster = 4096;          // sectors: 2 MiB
const size_t kBlock = 1048576;

bool power_of_two(uint32_t v)
{
    return v != 0 && (v & (v - 1)) == 0;
}

int shift_of(uint32_t sectors)
{
    int shift = 0;
    while ((1u << shift) < sectors)
        shift++;
    return shift;
}

// The engine's own choice when the user made none: 32 KiB clusters below 33 GiB, else 128 KiB.
int exfat_shift(uint32_t cluster_sectors, uint64_t part1_bytes)
{
    if (cluster_sectors == 0)
        return part1_bytes / 512 < kLargeClusterFrom ? 6 : 8;
    return shift_of(cluster_sectors);
}

} // namespace

// Found in the system's directories, where the engine runs it from (Debian puts it in /usr/sbin).
int tarnwick_have_mkntfs(void)
{
    std::string path;
    return tarnwick_helper_path("mkntfs", &path) == 0 ? 1 : 0;
}

uint64_t tarnwick_layout_part1_bytes(uint64_t disk_bytes, uint64_t reserve_bytes, uint32_t align,
                                     uint32_t partstyle)
{
    tarnwick_layout layout;
    if (partstyle != 0) {
        tarn_gpt_image *img = static_cast<tarn_gpt_image *>(calloc(1, sizeof(tarn_gpt_image)));
        if (!img)
            return 0;
        layout = tarnwick_build_gpt_image(disk_bytes, reserve_bytes, align, img);
        free(img);
    } else {
        tarn_mbr_sector mbr;
        memset(&mbr, 0, sizeof(mbr));
        layout = tarnwick_build_mbr_sector(disk_bytes, reserve_bytes, align, &mbr);
    }
    return layout.part1_count * 512;
}

namespace {

// Runs mkntfs on the memory file vol (the volume from its first byte): quick, label "Tarnwick",
// the partition's place on the disk in its boot sector.
int run_mkntfs(int vol, uint32_t cluster_sectors, uint64_t part1_bytes)
{
    char sectors[32], hidden[32], cluster[32];
    snprintf(sectors, sizeof(sectors), "%llu", (unsigned long long)(part1_bytes / 512));
    snprintf(hidden, sizeof(hidden), "%llu", (unsigned long long)TARN_PART1_START_SECTOR);
    snprintf(cluster, sizeof(cluster), "%u", cluster_sectors * 512);
    const char *argv[20];
    int n = 0;
    for (const char *a : {"mkntfs", "--quick", "--force", "--label", "Tarnwick", "--sector-size", "512",
                          "--partition-start", static_cast<const char *>(hidden), "--heads", "255",
                          "--sectors-per-track", "63"})
        argv[n++] = a;
    if (cluster_sectors != 0) {
        argv[n++] = "--cluster-size";
        argv[n++] = cluster;
    }
    argv[n++] = "/dev/fd/3";
    argv[n++] = sectors;
    argv[n] = nullptr;
    tarnwick_run_opts opts = {nullptr, nullptr, vol};
    char why[256];
    int rc = tarnwick_run_logged(argv, opts, why, sizeof(why));
    if (rc == 0)
        return 0;
    tarnwick_fail("mkntfs could not make the NTFS file system (status %d): %s", rc, why[0] ? why : "no message");
    return 1;
}

// A file for the NTFS volume on the host's disk, not in memory: mkntfs writes the whole volume
// (its $LogFile alone is 64 MiB of 0xff bytes), which a memory file would hold in RAM. The file is
// made without a name (O_TMPFILE, mode 0600, never linkable), so no other user can open, swap or
// link it, in a root-owned directory on a disk file system; tmpfs and ramfs are memory and are
// passed over. When no such directory is there, a memory file is used and the log says so.
int open_scratch_file(const char *what)
{
    static const char *const dirs[] = {"/var/tmp", "/tmp"};
    for (const char *dir : dirs) {
        struct stat st;
        struct statfs fs;
        if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || statfs(dir, &fs) != 0)
            continue;
        // Anyone may create names in a sticky /tmp, but a file made with O_TMPFILE has none.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
            continue;
        if (fs.f_type == 0x01021994 /* tmpfs */ || fs.f_type == static_cast<decltype(fs.f_type)>(0x858458f6) /* ramfs */)
            continue;
        int fd = open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
            return fd;
    }
    tarnwick_syslog(1, "No root-owned temporary directory on a disk file system for the %s: it is kept in memory\n",
                    what);
    return memfd_create(what, MFD_CLOEXEC);
}

// Makes the NTFS volume in a new scratch file (*vol, the volume from its first byte); 0, or 1 with
// the reason kept.
int make_ntfs_volume(uint32_t cluster_sectors, uint64_t part1_bytes, int *vol)
{
    *vol = open_scratch_file("tarnwick-ntfs");
    if (*vol < 0 || ftruncate(*vol, static_cast<off_t>(part1_bytes)) != 0) {
        tarnwick_fail("no temporary file for the NTFS file system: %s", strerror(errno));
        if (*vol >= 0)
            close(*vol);
        *vol = -1;
        return 1;
    }
    if (run_mkntfs(*vol, cluster_sectors, part1_bytes) == 0)
        return 0;
    close(*vol);
    *vol = -1;
    return 1;
}

// The stage's ranges: the stretches of data of vol at their place on the disk (offset added), the
// closest ones joined while there are more than the stage holds (the copy writes zeros over a
// joined gap).
int note_data_ranges(int vol, uint64_t offset, tarnwick_exfat_stage *stage)
{
    std::vector<tarnwick_exfat_range> found;
    off_t pos = 0;
    for (;;) {
        off_t data = lseek(vol, pos, SEEK_DATA);
        if (data < 0) {
            if (errno != ENXIO)
                return 1;
            break;
        }
        off_t hole = lseek(vol, data, SEEK_HOLE);
        if (hole < 0)
            return 1;
        found.push_back({offset + static_cast<uint64_t>(data), static_cast<uint64_t>(hole - data)});
        pos = hole;
    }
    while (found.size() > TARNWICK_EXFAT_MAX_RANGES) {
        size_t best = 0;
        for (size_t i = 1; i + 1 < found.size(); i++)
            if (found[i + 1].offset - (found[i].offset + found[i].length) <
                found[best + 1].offset - (found[best].offset + found[best].length))
                best = i;
        found[best].length = found[best + 1].offset + found[best + 1].length - found[best].offset;
        found.erase(found.begin() + static_cast<long>(best) + 1);
    }
    stage->range_count = found.size();
    for (size_t i = 0; i < found.size(); i++)
        stage->ranges[i] = found[i];
    return 0;
}

const size_t kPage = 4096;

bool page_is_zero(const uint8_t *page, size_t len)
{
    // Every byte equal to the one after it, and the first zero.
    return len == 0 || (page[0] == 0 && memcmp(page, page + 1, len - 1) == 0);
}

// Copies the data of vol into the stage at the partition's offset. Pages of zeros are left out:
// the stage reads as zeros there and its ranges (noted before) still cover them, so they are
// written and read back all the same. Each block of vol is freed once copied, so the volume is
// not held twice (mkntfs writes the whole cluster bitmap, mostly zeros).
int place_volume(int vol, const tarnwick_exfat_stage *stage, uint64_t offset)
{
    uint8_t *buf = static_cast<uint8_t *>(malloc(kBlock));
    if (!buf)
        return 1;
    int rc = 0;
    off_t pos = 0;
    for (;;) {
        off_t data = lseek(vol, pos, SEEK_DATA);
        if (data < 0) {
            rc = errno == ENXIO ? 0 : 1;
            break;
        }
        off_t hole = lseek(vol, data, SEEK_HOLE);
        if (hole < 0) {
            rc = 1;
            break;
        }
        for (off_t at = data; at < hole && rc == 0;) {
            size_t len = static_cast<size_t>(hole - at) < kBlock ? static_cast<size_t>(hole - at) : kBlock;
            if (tarn_pread_full(vol, buf, len, static_cast<uint64_t>(at)) != static_cast<ssize_t>(len)) {
                rc = 1;
                break;
            }
            // Runs of pages that are not all zeros, written one run at a time.
            for (size_t run = 0; run < len && rc == 0;) {
                size_t page = len - run < kPage ? len - run : kPage;
                if (page_is_zero(buf + run, page)) {
                    run += page;
                    continue;
                }
                size_t end = run + page;
                while (end < len) {
                    size_t next = len - end < kPage ? len - end : kPage;
                    if (page_is_zero(buf + end, next))
                        break;
                    end += next;
                }
                if (tarn_pwrite_full(stage->memfd, buf + run, end - run, offset + static_cast<uint64_t>(at) + run) !=
                    static_cast<ssize_t>(end - run))
                    rc = 1;
                run = end;
            }
            // Only memory is given back here: a failure leaves the copy as it is.
            (void)fallocate(vol, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, static_cast<off_t>(len));
            at += static_cast<off_t>(len);
        }
        if (rc != 0)
            break;
        pos = hole;
    }
    free(buf);
    return rc;
}

int build_ntfs(tarnwick_exfat_stage *stage, uint32_t cluster_sectors, uint64_t part1_bytes)
{
    stage->range_count = 0;
    uint64_t offset = TARN_PART1_START_SECTOR * 512;
    stage->bytes = offset + part1_bytes;
    int vol = -1;
    if (make_ntfs_volume(cluster_sectors, part1_bytes, &vol) != 0)
        return 1;
    // The volume's bytes at their place on the disk, in a scratch file too: they are mostly the
    // $LogFile's 0xff pages, which the stage cannot keep as zero ranges.
    stage->memfd = open_scratch_file("tarnwick-data");
    if (stage->memfd < 0 || ftruncate(stage->memfd, static_cast<off_t>(stage->bytes)) != 0) {
        tarnwick_fail("no temporary file for the NTFS file system: %s", strerror(errno));
        close(vol);
        tarnwick_exfat_stage_release(stage);
        return 1;
    }
    int rc = 0;
    if (note_data_ranges(vol, offset, stage) != 0 || place_volume(vol, stage, offset) != 0) {
        tarnwick_fail("the NTFS file system could not be staged: %s", strerror(errno));
        rc = 1;
    }
    close(vol);
    if (rc != 0)
        tarnwick_exfat_stage_release(stage);
    return rc;
}

} // namespace

const char *tarnwick_data_fs_name(uint32_t fs_type)
{
    return fs_type == TARN_FS_NTFS ? "NTFS" : "exFAT";
}

int tarnwick_data_fs_check(uint32_t fs_type, uint32_t cluster_sectors, uint64_t part1_bytes)
{
    if (fs_type != TARN_FS_EXFAT && fs_type != TARN_FS_NTFS) {
        tarnwick_fail("unknown file system %u for partition 1 (0 exFAT, 1 NTFS)", fs_type);
        return 1;
    }
    uint32_t max = fs_type == TARN_FS_NTFS ? kNtfsMaxCluster : kExfatMaxCluster;
    if (cluster_sectors != 0 && (!power_of_two(cluster_sectors) || cluster_sectors > max)) {
        tarnwick_fail("a cluster size of %u sectors is not valid for %s: a power of two from 1 to %u sectors",
                      cluster_sectors, tarnwick_data_fs_name(fs_type), max);
        return 1;
    }
    if (fs_type == TARN_FS_NTFS) {
        if (!tarnwick_have_mkntfs()) {
            tarnwick_fail("NTFS needs mkntfs (package ntfs-3g)");
            return 1;
        }
        // Whether mkntfs takes the cluster size for this size is its own rule: a trial run tells.
        int vol = -1;
        if (make_ntfs_volume(cluster_sectors, part1_bytes, &vol) != 0)
            return 1;
        close(vol);
        return 0;
    }
    if (!exfat_volume_fits(exfat_shift(cluster_sectors, part1_bytes), static_cast<int64_t>(part1_bytes), nullptr)) {
        tarnwick_fail("a cluster size of %u sectors does not suit an exFAT partition of %llu MiB",
                      1u << exfat_shift(cluster_sectors, part1_bytes), (unsigned long long)(part1_bytes >> 20));
        return 1;
    }
    return 0;
}

int tarnwick_data_fs_build(tarnwick_exfat_stage *stage, const char *devpath, uint32_t fs_type,
                           uint32_t cluster_sectors, uint64_t part1_bytes)
{
    stage->memfd = -1;
    stage->bytes = 0;
    stage->range_count = 0;
    if (fs_type == TARN_FS_NTFS)
        return build_ntfs(stage, cluster_sectors, part1_bytes);
    if (tarnwick_exfat_stage_build(stage, devpath, part1_bytes, exfat_shift(cluster_sectors, part1_bytes)) != 0) {
        tarnwick_fail("the exFAT file system of %llu MiB could not be made (see the formatter's lines above)",
                      (unsigned long long)(part1_bytes >> 20));
        return 1;
    }
    return 0;
}
