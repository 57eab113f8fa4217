// Writing the partition table of an install or an update. On GPT the backup structures go first
// and the primary last, so a disk whose primary table reads well always has its backup too.
#include "layout.h"

#include <cstring>
#include <unistd.h>

#include "disk_io.h"
#include "disk_verify.h"
#include "log.h"

int tarnwick_write_gpt_part_table(int fd, uint64_t disk_bytes, const tarn_gpt_image *img)
{
    tarn_gpt_header backup;
    tarn_gpt_derive_backup(&img->Head, &backup);

    uint64_t off = disk_bytes - 512;
    ssize_t n = tarn_pwrite_full(fd, &backup, sizeof(backup), off);
    tarnwick_syslog(1, "write backup gpt part table off:%llu len:%llu\n", (unsigned long long)off,
                    (unsigned long long)(n > 0 ? n : 0));
    if (n != static_cast<ssize_t>(sizeof(backup)))
        return 1;

    off = disk_bytes - 16896;
    n = tarn_pwrite_full(fd, img->Entries, sizeof(img->Entries), off);
    tarnwick_syslog(1, "write main gpt part table off:%llu len:%llu\n", (unsigned long long)off,
                    (unsigned long long)(n > 0 ? n : 0));
    if (n != static_cast<ssize_t>(sizeof(img->Entries)))
        return 1;
    // The primary table goes out only over a backup that is on the disk, so a disk whose primary
    // table reads well never has a backup that is missing or broken.
    if (fsync(fd) != 0 ||
        tarnwick_verify_region(fd, disk_bytes - 16896, img->Entries, sizeof(img->Entries), "backup gpt entries") != 0 ||
        tarnwick_verify_region(fd, disk_bytes - 512, &backup, sizeof(backup), "backup gpt header") != 0)
        return 1;

    n = tarn_pwrite_full(fd, img, sizeof(*img), 0);
    tarnwick_syslog(1, "write gpt part head off:%llu len:%llu\n", 0ULL, (unsigned long long)(n > 0 ? n : 0));
    return n == static_cast<ssize_t>(sizeof(*img)) ? 0 : 1;
}

int tarnwick_write_mbr_part_table(int fd, const tarn_mbr_sector *mbr)
{
    ssize_t n = tarn_pwrite_full(fd, mbr, sizeof(*mbr), 0);
    tarnwick_syslog(1, "Writting MBR Partition Table %llu %llu\n", 0ULL, (unsigned long long)(n > 0 ? n : 0));
    return n == static_cast<ssize_t>(sizeof(*mbr)) ? 0 : 1;
}

int tarnwick_check_part_table(int fd, uint64_t disk_bytes, const tarn_gpt_image *img, const tarn_mbr_sector *mbr)
{
    if (!img)
        return tarnwick_verify_region(fd, 0, mbr, sizeof(*mbr), "MBR partition table");
    tarn_gpt_header backup;
    tarn_gpt_derive_backup(&img->Head, &backup);
    if (tarnwick_verify_region(fd, 0, img, sizeof(*img), "primary gpt part table") != 0 ||
        tarnwick_verify_region(fd, disk_bytes - 16896, img->Entries, sizeof(img->Entries), "backup gpt entries") != 0 ||
        tarnwick_verify_region(fd, disk_bytes - 512, &backup, sizeof(backup), "backup gpt header") != 0)
        return 1;
    return 0;
}
