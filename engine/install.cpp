// Install: a whole disk becomes a Tarnwick boot medium. The table is written last, after both
// partitions were written and partition 2 was read back equal, so a disk whose install stopped
// part way carries no table and is not taken for an installed one.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <unistd.h>

#include "boot_images.h"
#include "data_fs.h"
#include "dispatcher.h"
#include "exfat_stage.h"
#include "fail_reason.h"
#include "layout.h"
#include "log.h"
#include "status.h"
#include "worker.h"

namespace {

const uint64_t kTwoTiB = 2199023255552ULL;

// "1048576MB" reserves 1 MiB: the leading digits count, nothing else.
uint64_t leading_decimal(const char *text)
{
    uint64_t v = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        uint64_t digit = static_cast<uint64_t>(*text - '0');
        // A figure beyond 64 bits is more than any disk holds, never a small one after wrapping.
        if (v > (UINT64_MAX - digit) / 10)
            return UINT64_MAX;
        v = v * 10 + digit;
    }
    return v;
}

int run_install(tarnwick_thread_data *data, tarnwick_exfat_stage *volume)
{
    const tarnwick_disk *disk = &data->disk;
    int fd = data->fd;
    int gpt = data->partstyle != 0;
    uint64_t size = disk->size_in_byte;

    tarnwick_syslog(2, "tarnwick_install_thread run ...\n");
    g_current_progress.store(2);
    tarnwick_syslog(2, "check disk %s\n", disk->disk_name);
    if (tarnwick_unmount_for_write(disk) != 0)
        return tarnwick_worker_end(data, fd, 1, nullptr);
    tarnwick_syslog(1, "disk is not mounted now, we can do continue ...\n");

    // Both images are decoded and made ready before the first write: a package that cannot give
    // them leaves the disk as it was. The clearing therefore follows the decoding (progress 3 is
    // not set; the progress climbs from 5 to 37 and stays there while the disk is cleared).
    g_current_progress.store(4);
    if (tarnwick_unxz_stg1_img() != 0)
        return tarnwick_worker_end(data, fd, 1, "Failed to decode boot/core.img.xz ...\n");
    if (tarnwick_stage1_fits(gpt) != 0)
        return tarnwick_worker_end(data, fd, 1, "tarnwick_write_legacy_grub failed ...\n");
    g_current_progress.store(5);
    if (tarnwick_unxz_efipart_img() != 0)
        return tarnwick_worker_end(data, fd, 1, "Failed to decode tarnwick/tarnwick.disk.img.xz ...\n");
    if (tarnwick_prepare_efipart(data->secure_boot) != 0)
        return tarnwick_worker_end(data, fd, 1, "Failed to format part2 efi ...\n");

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
            tarnwick_fail("writing the %s file system to %s failed: %s", tarnwick_data_fs_name(data->fs_type),
                          disk->disk_path, errno ? strerror(errno) : "the disk took less than was written");
            break;
        }

        g_current_progress.store(39);
        tarnwick_syslog(1, "Formatting part2 EFI ...\n");
        if (tarnwick_write_efipart(fd, layout.part2_start * 512, data->secure_boot) != 0) {
            tarnwick_syslog(1, "Failed to format part2 efi ...\n");
            break;
        }

        g_current_progress.store(49);
        tarnwick_syslog(1, "Writing legacy grub ...\n");
        if (tarnwick_write_legacy_grub(fd, gpt) != 0) {
            tarnwick_syslog(1, "tarnwick_write_legacy_grub failed ...\n");
            break;
        }

        // Everything is read back through the job's own descriptor: a disk that took the same
        // name meanwhile is never checked, nor given the table.
        g_current_progress.store(50);
        tarnwick_syslog(1, "fsync data1...\n");
        if (tarnwick_flush(fd) != 0)
            break;
        if (tarnwick_check_part2_data(fd, disk->disk_path, layout.part2_start * 512) != 0)
            break;
        if (tarnwick_check_stage1_data(fd, gpt) != 0 || tarnwick_exfat_stage_verify(volume, fd) != 0) {
            tarnwick_syslog(1, "disk data check failed\n");
            break;
        }

        // The table writer flushes and reads back each copy itself.
        g_current_progress.store(60);
        tarnwick_syslog(1, "Writting Partition Table style:%d...\n", gpt);
        int wrote = gpt ? tarnwick_write_gpt_part_table(fd, size, gpt_img) : tarnwick_write_mbr_part_table(fd, &mbr);
        if (wrote != 0) {
            tarnwick_fail("writing the partition table failed: %s", errno ? strerror(errno) : "short write");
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

int tarnwick_api_install(tarn_json_node *members)
{
    if (g_current_progress.load() != TARN_PROGRESS_IDLE) {
        tarnwick_reply_result("busy");
        return 0;
    }
    tarnwick_reason_clear();
    // Every member is looked up, so the reader logs each one that is missing.
    const char *name = tarn_json_get_string_ex(members, "disk");
    const char *reserve_text = tarn_json_get_string_ex(members, "reserve_space");
    uint32_t partstyle = 0, secure_boot = 0, align = 0;
    int missing = tarn_json_get_uint(members, "partstyle", &partstyle);
    missing |= tarn_json_get_uint(members, "secure_boot", &secure_boot);
    missing |= tarn_json_get_uint(members, "align_4kb", &align);
    if (!name || !reserve_text || missing) {
        tarnwick_reply_result("invalidfmt");
        return 0;
    }
    uint64_t reserve = leading_decimal(reserve_text);
    // The file system and its cluster size are optional: a request without them gets exFAT with
    // the cluster size the engine chooses.
    uint32_t fs_type = TARN_FS_EXFAT, cluster_sectors = 0;
    if (tarn_json_get_uint(members, "fs_type", &fs_type) != 0)
        fs_type = TARN_FS_EXFAT;
    if (tarn_json_get_uint(members, "cluster_sectors", &cluster_sectors) != 0)
        cluster_sectors = 0;

    tarnwick_disk *disk = tarnwick_find_disk(name);
    if (!disk) {
        tarnwick_reply_result("notfound");
        return 0;
    }
    char sys_path[128];
    snprintf(sys_path, sizeof(sys_path), "/sys/block/%s", disk->disk_name);
    if (disk->is4kn) {
        tarnwick_fail("disk %s is 4k native, not supported.", name);
        tarnwick_reply_result("4kn");
        return 0;
    }
    if (!tarnwick_disk_still_present(disk)) {
        tarnwick_reply_result("notfound");
        return 0;
    }
    if (disk->size_in_byte > kTwoTiB && partstyle == 0) {
        tarnwick_fail("disk %s is more than 2TB and GPT is needed", sys_path);
        tarnwick_reply_result("mbr2tb");
        return 0;
    }
    char why[192];
    if (tarnwick_space_check(disk->size_in_byte, reserve, why, sizeof(why)) != 0) {
        tarnwick_syslog(1, "reserve space %llu is too big for disk %s %llu\n", (unsigned long long)reserve, sys_path,
                        (unsigned long long)disk->size_in_byte);
        tarnwick_fail("%s: %s", disk->disk_path, why);
        tarnwick_reply_result("reserve_invalid");
        return 0;
    }

    // The data partition's choice is checked before anything is written (the size to within the
    // few sectors the device's alignment may still take).
    uint64_t part1_bytes = tarnwick_layout_part1_bytes(disk->size_in_byte, reserve, align ? 8 : 1, partstyle);
    if (tarnwick_data_fs_check(fs_type, cluster_sectors, part1_bytes) != 0) {
        tarnwick_reply_result("failed");
        return 0;
    }

    tarnwick_log_rule(82);
    tarnwick_syslog(1, "===== tarnwick install %s style:%s secureboot:%u align4K:%u reserve:%llu =========\n",
                    disk->disk_path, partstyle ? "GPT" : "MBR", secure_boot, align, (unsigned long long)reserve);
    tarnwick_log_rule(82);
    tarnwick_syslog(1, "partition 1: %s, cluster %u sectors (0: default)\n", tarnwick_data_fs_name(fs_type),
                    cluster_sectors);
    int fd = tarnwick_open_for_request(disk, "install");
    if (fd < 0)
        return 0;
    tarnwick_thread_data params = {};
    params.fs_type = fs_type;
    params.cluster_sectors = cluster_sectors;
    params.align_4kb = static_cast<int>(align);
    params.partstyle = static_cast<int>(partstyle);
    params.secure_boot = static_cast<int>(secure_boot);
    params.reserve_space = reserve;
    tarnwick_launch_worker("install", disk, fd, params, tarnwick_install_thread);
    return 0;
}
