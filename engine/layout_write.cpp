// Writing the partition table of an install or an update, in the table library's one order.
#include "layout.h"

#include "log.h"

int tarnwick_write_gpt_part_table(int fd, uint64_t disk_bytes, const tarn_gpt_image *img)
{
    // The backup goes where the header says, which must be the disk's last sector.
    if (img->Head.EfiBackupLBA == 0 || (img->Head.EfiBackupLBA + 1) * 512 != disk_bytes / 512 * 512) {
        tarnwick_syslog(1, "gpt backup LBA %llu is not the last sector of the disk\n",
                        (unsigned long long)img->Head.EfiBackupLBA);
        return 1;
    }
    return tarn_table_write_gpt(fd, img, nullptr, 1, tarnwick_table_log) == TARN_TABLE_DONE ? 0 : 1;
}

int tarnwick_write_mbr_part_table(int fd, const tarn_mbr_sector *mbr)
{
    return tarn_table_write_mbr(fd, mbr, tarnwick_table_log) == TARN_TABLE_DONE ? 0 : 1;
}
