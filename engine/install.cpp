// Install: a whole disk becomes a Tarnwick boot medium. The table is written last, after both
// partitions were written and partition 2 was read back equal, so a disk whose install stopped
// part way carries no table and is not taken for an installed one.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <unistd.h>

#include "boot_write.h"
#include "data_fs.h"
#include "exfat_stage.h"
#include "fail_reason.h"
#include "layout.h"
#include "log.h"
#include "status.h"
#include "worker.h"

namespace {

int run_install(tarnwick_thread_data *data, tarnwick_exfat_stage *volume)
{
    const tarnwick_disk *disk = &data->disk;
    int fd = data->fd;
    int gpt = data->partstyle != 0;
    uint64_t size = disk->size_in_byte;

    // The clearing follows the decoding of both images (progress 3 is not set; the progress climbs
    // from 5 to 37 and stays there while the disk is cleared).
    if (tarnwick_job_begin(data, "tarnwick_install_thread", gpt) != 0)
        return 1;

    if (tarnwick_clean_disk(fd, size) != 0)
        return tarnwick_worker_end(data, fd, 1, "Failed to clean disk ...\n");

    tarn_gpt_image *gpt_img = nullptr;
    tarn_mbr_sector mbr;
    memset(&mbr, 0, sizeof(mbr));
    tarnwick_layout layout;
    uint32_t align = tarn_table_device_align(fd, data->align_4kb);
    if (gpt) {
        gpt_img = static_cast<tarn_gpt_image *>(calloc(1, sizeof(tarn_gpt_image)));
        if (!gpt_img)
            return tarnwick_worker_end(data, fd, 1, "failed to alloc gpt image\n");
        layout = tarnwick_build_gpt_image(size, data->reserve_space, align, gpt_img);
    } else {
        layout = tarnwick_build_mbr_sector(size, data->reserve_space, align, &mbr);
    }

    int failed = 1;
    do {
        if (disk->found_partstyle != (gpt ? 1 : 0)) {
            tarnwick_syslog(1, "Wait for format part1 (partstyle changed) ...\n");
            sleep(1);
        }

        // The volume is built in memory and copied, so that it can be read back after the flush.
        g_current_progress.store(38);
        tarnwick_syslog(1, "Formatting part1 %s %s ...\n", tarnwick_data_fs_name(data->fs_type), disk->disk_path);
        if (tarnwick_data_fs_build(volume, disk->disk_path, data->fs_type, data->cluster_sectors,
                                   layout.part1_count * 512) != 0) {
            tarnwick_syslog(1, "Failed to format exfat ...\n");
            break;
        }
        if (tarnwick_exfat_stage_copy(volume, fd) != 0) {
            tarnwick_fail_write(errno, "writing the %s file system to %s", tarnwick_data_fs_name(data->fs_type),
                                disk->disk_path);
            break;
        }

        g_current_progress.store(39);
        tarnwick_syslog(1, "Formatting part2 EFI ...\n");
        if (tarnwick_write_efipart(&data->images, fd, layout.part2_start * 512, data->secure_boot) != 0) {
            tarnwick_syslog(1, "Failed to format part2 efi ...\n");
            break;
        }

        g_current_progress.store(49);
        tarnwick_syslog(1, "Writing legacy grub ...\n");
        if (tarnwick_write_legacy_grub(&data->images, fd, gpt) != 0) {
            tarnwick_syslog(1, "tarnwick_write_legacy_grub failed ...\n");
            break;
        }

        // Everything is read back through the job's own descriptor: a disk that took the same
        // name meanwhile is never checked, nor given the table.
        g_current_progress.store(50);
        tarnwick_syslog(1, "fsync data1...\n");
        if (tarnwick_flush(fd) != 0)
            break;
        if (tarnwick_check_part2_data(&data->images, fd, disk->disk_path, layout.part2_start * 512) != 0)
            break;
        if (tarnwick_check_stage1_data(&data->images, fd, gpt) != 0 || tarnwick_exfat_stage_verify(volume, fd) != 0) {
            tarnwick_syslog(1, "disk data check failed\n");
            break;
        }

        // The table writer flushes and reads back each copy itself.
        g_current_progress.store(60);
        tarnwick_syslog(1, "Writting Partition Table style:%d...\n", gpt);
        int wrote = gpt ? tarnwick_write_gpt_part_table(fd, size, gpt_img) : tarnwick_write_mbr_part_table(fd, &mbr);
        if (wrote != 0) {
            tarnwick_fail_write(errno, "writing the partition table");
            break;
        }
        g_current_progress.store(61);
        int closed = tarnwick_close_disk(fd, disk);
        fd = -1;
        if (closed != 0)
            break;
        tarnwick_reread_partitions(disk->disk_path);
        tarnwick_log_rule(36);
        tarnwick_syslog(1, "====== tarnwick install success ======\n");
        tarnwick_log_rule(36);
        failed = 0;
    } while (false);

    free(gpt_img);
    return tarnwick_worker_end(data, fd, failed, nullptr);
}

} // namespace

void *tarnwick_install_thread(void *arg)
{
    tarnwick_exfat_stage volume = {};
    volume.memfd = -1;
    run_install(static_cast<tarnwick_thread_data *>(arg), &volume);
    tarnwick_exfat_stage_release(&volume);
    return nullptr;
}
