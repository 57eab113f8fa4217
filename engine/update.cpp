// Update: the boot parts of an installed disk are renewed from the package. Partition 1 with the
// user's files, the layout, the disk's identity and the reserve data stay as they are.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "boot_buffers.h"
#include "boot_write.h"
#include "disk_io.h"
#include "disk_verify.h"
#include "fail_reason.h"
#include "layout.h"
#include "log.h"
#include "startup.h"
#include "status.h"
#include "worker.h"

namespace {

void make_partition1_active(tarn_mbr_sector *a)
{
    a->PartTbl[0].Active = 0x80;
    for (int i = 1; i < 4; i++)
        a->PartTbl[i].Active = 0;
    tarnwick_syslog(1, "set MBR partition 1 active flag enabled\n");
}

// Sector 0: the package's boot code with the disk's own identity, the disk's own table.
int update_sector0(int fd, const tarnwick_disk *disk)
{
    int gpt = disk->installed_partstyle != 0;
    tarn_mbr_sector a, b;
    memcpy(&a, disk->head_sectors, sizeof(a));
    memcpy(&b, g_mbr_template, sizeof(b));
    memcpy(b.BootCode + TARN_MBR_DISKID_OFFSET, a.BootCode + TARN_MBR_DISKID_OFFSET, 16);
    if (gpt)
        b.BootCode[TARN_MBR_STAGE1_SECTOR_OFFSET] = TARN_STAGE1_GPT_SECTOR;
    bool same = memcmp(a.BootCode, b.BootCode, sizeof(a.BootCode)) == 0;
    bool write = false;
    if (!same) {
        memcpy(a.BootCode, b.BootCode, sizeof(a.BootCode));
        tarnwick_syslog(1, "MBR boot code different, must update it.\n");
        if (!gpt && a.PartTbl[0].Active == 0)
            make_partition1_active(&a);
        write = true;
    } else if (!gpt && a.PartTbl[0].Active == 0) {
        make_partition1_active(&a);
        write = true;
    } else {
        tarnwick_syslog(1, "No need to update MBR\n");
    }
    if (!write)
        return 0;
    ssize_t n = tarn_pwrite_full(fd, &a, sizeof(a), 0);
    tarnwick_syslog(1, "update MBR offset:%llu len:%llu\n", 0ULL, (unsigned long long)(n > 0 ? n : 0));
    if (n != static_cast<ssize_t>(sizeof(a)) || tarnwick_flush(fd) != 0)
        return 1;
    return tarnwick_verify_region(fd, 0, &a, sizeof(a), "MBR");
}

// The EFI partition's GPT attribute, in both tables. A damaged copy (a torn earlier write) is
// rewritten from the intact one while the disk's backup lies in its last sector.
int update_gpt_attr(int fd, const tarnwick_disk *disk)
{
    tarn_table *t = static_cast<tarn_table *>(malloc(sizeof(tarn_table)));
    if (!t) {
        tarnwick_syslog(1, "failed to alloc gpt buffer\n");
        return 1;
    }
    int read_failed = tarn_table_read(fd, disk->size_in_byte, t);
    tarnwick_syslog(1, "Read GPT table offset:%llu len:%llu ...\n", 0ULL, (unsigned long long)t->head_len);
    int rc = 0;
    tarn_gpt_image *img = &t->table;
    char why[192];
    if (read_failed || !t->style || !t->usable) {
        tarnwick_syslog(1, "No intact GPT (primary: %s, backup: %s)\n",
                        t->primary_problem ? t->primary_problem : "unreadable",
                        t->backup_problem ? t->backup_problem : "unreadable");
        rc = 1;
    } else if (tarn_table_shape_problem(t, why, sizeof(why)) != 0) {
        tarnwick_fail("the GPT of %s is not written: %s", disk->disk_path, why);
        rc = 1;
    } else {
        bool at_end = (img->Head.EfiBackupLBA + 1) * 512 == disk->size_in_byte / 512 * 512;
        bool repair = (t->from_backup || t->backup_problem) && at_end;
        bool attr = img->Entries[1].Attr != TARN_GPT_PART2_ATTR;
        if (attr) {
            tarnwick_syslog(1, "Update EFI part attr from 0x%016llx to 0x%016llx\n",
                            (unsigned long long)img->Entries[1].Attr, (unsigned long long)TARN_GPT_PART2_ATTR);
            img->Entries[1].Attr = TARN_GPT_PART2_ATTR;
            tarn_gpt_seal(img);
        } else {
            tarnwick_syslog(1, "No need to update EFI part attr\n");
        }
        if (repair)
            tarnwick_syslog(1, "Rewrite the GPT (primary: %s, backup: %s)\n",
                            t->primary_problem ? t->primary_problem : "intact",
                            t->backup_problem ? t->backup_problem : "intact");
        if (attr || repair)
            rc = tarnwick_write_gpt_part_table(fd, disk->size_in_byte, img);
    }
    free(t);
    return rc;
}

int run_update(tarnwick_thread_data *data)
{
    const tarnwick_disk *disk = &data->disk;
    int fd = data->fd;
    int gpt = disk->installed_partstyle != 0;

    if (tarnwick_job_begin(data, "tarnwick_update_thread", gpt) != 0)
        return 1;

    // The EFI partition's first sector goes first as a mark and last as the image's: while the
    // partition is rewritten no file system mounts there, so no version is shown for a partition
    // that is neither the old one nor the new one, and the disk is still known for a Tarnwick disk
    // (version "?") whatever the boot code and stage-1 image of the older package look like. The
    // boot code, the stage-1 image and the tables are all on the disk before the image's first
    // sector makes the partition readable again.
    uint64_t part2 = disk->part2_start_sector * 512;
    tarn_disk_edges edges;
    if (data->edges_at_open) {
        edges.head = data->edges_at_open;
        edges.tail = data->edges_at_open + TARN_IDENTITY_EDGE_BYTES;
        edges.disk_size = disk->size_in_byte;
        edges.len = TARN_IDENTITY_EDGE_BYTES;
    }
    uint8_t mark[512];
    tarnwick_efi_mark_sector(mark);
    g_current_progress.store(39);
    tarnwick_syslog(1, "Marking part2 EFI as being written ...\n");
    if (tarn_pwrite_full(fd, mark, sizeof(mark), part2) != static_cast<ssize_t>(sizeof(mark)) ||
        tarnwick_flush(fd) != 0 || tarnwick_verify_region(fd, part2, mark, sizeof(mark), "EFI partition mark") != 0)
        return tarnwick_worker_end(data, fd, 1, "Failed to mark part2 efi ...\n");
    tarnwick_syslog(1, "Formatting part2 EFI ...\n");
    tarn_region_writes efi_written;
    tarn_region_begin(&efi_written, part2, TARN_EFI_IMG_SIZE, false);
    if (tarnwick_write_efipart_from(&data->images, fd, &efi_written, data->secure_boot, sizeof(mark), &edges) != 0)
        return tarnwick_worker_end(data, fd, 1, "Failed to format part2 efi ...\n");

    // The stage-1 image ends in the reserve area: it goes out with the reserve data in its last
    // 4096 bytes, so that an update stopped at any moment leaves the reserve data in place.
    g_current_progress.store(49);
    tarnwick_syslog(1, "Writing legacy grub ...\n");
    size_t stage1_bytes = gpt ? TARN_STAGE1_GPT_BYTES : TARN_STAGE1_MBR_BYTES;
    if (data->images.stage1)
        memcpy(data->images.stage1 + stage1_bytes - TARN_RESERVE_DATA_SIZE, disk->reserve_data, TARN_RESERVE_DATA_SIZE);
    tarn_region_writes stage1_written;
    if (tarnwick_write_stage1_changes(&data->images, fd, gpt, &stage1_written, &edges) != 0)
        return tarnwick_worker_end(data, fd, 1, "tarnwick_write_legacy_grub failed ...\n");
    // The reserve data went out with the stage-1 area (or its page already held it): it is not
    // written twice.
    bool reserve_written = tarn_region_written_at(&stage1_written, TARN_RESERVE_DATA_OFFSET);
    tarnwick_syslog(1, "Writing reserve data offset:%llu len:%llu ...\n", (unsigned long long)TARN_RESERVE_DATA_OFFSET,
                    (unsigned long long)(reserve_written ? TARN_RESERVE_DATA_SIZE : 0));

    if (update_sector0(fd, disk) != 0)
        return tarnwick_worker_end(data, fd, 1, "Failed to update the boot code of sector 0 ...\n");

    if (gpt && update_gpt_attr(fd, disk) != 0)
        return tarnwick_worker_end(data, fd, 1, "Failed to update the GPT ...\n");

    // The new boot parts are read back past the page cache, so that a disk that lost writes is
    // told to the user instead of reported as updated.
    g_current_progress.store(50);
    tarnwick_syslog(1, "fsync data1...\n");
    if (tarnwick_flush(fd) != 0)
        return tarnwick_worker_end(data, fd, 1, "Failed to flush the disk ...\n");
    tarnwick_syslog(1, "Writing the first sector of part2 EFI ...\n");
    if (!data->images.efi ||
        tarn_pwrite_full(fd, data->images.efi, sizeof(mark), part2) != static_cast<ssize_t>(sizeof(mark)) ||
        tarnwick_flush(fd) != 0)
        return tarnwick_worker_end(data, fd, 1, "Failed to write the first sector of part2 efi ...\n");
    // The first sector went out last, over the mark: its page is read back with the rest.
    tarn_region_wrote_at(&efi_written, part2);
    if (tarnwick_check_part2_writes(&data->images, fd, disk->disk_path, &efi_written) != 0 ||
        tarnwick_check_stage1_writes(&data->images, fd, &stage1_written) != 0)
        return tarnwick_worker_end(data, fd, 1, "Failed to verify the boot parts ...\n");
    if (tarnwick_close_disk(fd, disk) != 0)
        return tarnwick_worker_end(data, -1, 1, nullptr);

    g_current_progress.store(61);
    tarnwick_log_rule(36);
    tarnwick_syslog(1, "====== tarnwick update success ======\n");
    tarnwick_log_rule(36);
    return tarnwick_worker_end(data, -1, 0, nullptr);
}

} // namespace

void *tarnwick_update_thread(void *arg)
{
    run_update(static_cast<tarnwick_thread_data *>(arg));
    return nullptr;
}
