// Recognition of an installed Tarnwick layout: a data partition from sector 2048 and a 32 MiB EFI
// partition right behind it, in an MBR or a GPT. Everything here only reads the disk.
#include "probe.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "disk_io.h"
#include "log.h"
#include "layout.h"
#include "part_table.h"
#include "tables.h"

namespace {

const uint64_t kMinProbeSize = 67108864; // 64 MiB

typedef unsigned long long ull;

// The table to read the layout from: the MBR sector as read, or on GPT the valid primary, else a
// backup that stands in for it (tables.h); nullptr when there is no valid GPT, or the table is in a
// shape no install writes (another tool's, or 4096-byte sectors): not a Tarnwick disk (logged).
const tarn_gpt_image *trusted_table(int fd, const tarnwick_disk *disk, tarn_table *t)
{
    if (tarn_table_read(fd, disk->size_in_byte, t) != 0)
        return nullptr;
    if (t->style && !t->usable) {
        tarnwick_syslog(2, "No intact GPT on %s (primary: %s, backup: %s)\n", disk->disk_path,
                        t->primary_problem ? t->primary_problem : "unreadable",
                        t->backup_problem ? t->backup_problem : "unreadable");
        return nullptr;
    }
    char why[192];
    if (tarn_table_shape_problem(t, why, sizeof(why)) != 0) {
        tarnwick_syslog(2, "%s: %s: not a Tarnwick disk\n", disk->disk_path, why);
        return nullptr;
    }
    if (t->from_backup)
        tarnwick_syslog(2, "Primary GPT of %s is damaged (%s), the backup is used\n", disk->disk_path,
                        t->primary_problem);
    return t->style ? &t->table : &t->head;
}

void probe_open_disk(tarnwick_disk *disk, int fd)
{
    ssize_t got = tarn_pread_full(fd, disk->head_sectors, TARN_HEAD_SECTORS_SIZE, 0);
    if (got != static_cast<ssize_t>(TARN_HEAD_SECTORS_SIZE)) {
        tarnwick_syslog(2, "failed to read %s %d\n", disk->disk_path, errno);
        return;
    }
    if (disk->head_sectors[510] != 0x55 || disk->head_sectors[511] != 0xAA) {
        tarnwick_syslog(2, "Invalid mbr magic 0x%x 0x%x\n", disk->head_sectors[510], disk->head_sectors[511]);
        return;
    }
    tarn_table *table = static_cast<tarn_table *>(malloc(sizeof(tarn_table)));
    tarn_table_found layout;
    int found = 0;
    if (table) {
        const tarn_gpt_image *use = trusted_table(fd, disk, table);
        disk->found_partstyle = table->style;
        tarnwick_list_partitions(table, &disk->partitions);
        found = use && tarn_table_find_tarnwick(use, table->style, disk->size_in_byte, &layout, tarnwick_table_log);
        // The shape is not enough: partition 2's entry must be as Tarnwick writes it.
        found = found && tarnwick_table_marks_ok(use, layout.style);
    }
    free(table);
    if (!found)
        return;

    tarnwick_syslog(2, "now check secure boot for %s ...\n", disk->disk_path);
    int efi_mark = tarnwick_probe_read_efi_part(disk, fd, layout.start2);
    if (!efi_mark && tarnwick_efi_part_marked(fd, layout.start2)) {
        tarnwick_syslog(2, "The EFI partition of %s was being rewritten by an update that did not finish\n",
                        disk->disk_path);
        efi_mark = 1;
    }
    // A disk whose EFI partition was left half rewritten by an update still carries the install's
    // other marks; one with none of them is somebody else's partition of the same shape.
    if (!efi_mark && !tarnwick_boot_code_is_template(disk->head_sectors, layout.style) &&
        !tarnwick_stage1_is_package(fd, layout.style)) {
        tarnwick_syslog(2, "%s has no mark of a Tarnwick install: not a Tarnwick disk\n", disk->disk_path);
        disk->installed_ver[0] = '\0';
        disk->installed_secure_boot = 0;
        disk->installed_sb_known = 0;
        return;
    }
    disk->installed = 1;
    if (disk->installed_ver[0] == '\0')
        snprintf(disk->installed_ver, sizeof(disk->installed_ver), "?");
    // An update writes the reserve data back: it must be what the disk holds, not a zeroed rest.
    ssize_t kept = tarn_pread_full(fd, disk->reserve_data, TARN_RESERVE_DATA_SIZE, TARN_RESERVE_DATA_OFFSET);
    disk->reserve_read_ok = kept == static_cast<ssize_t>(TARN_RESERVE_DATA_SIZE) ? 1 : 0;
    if (!disk->reserve_read_ok)
        tarnwick_syslog(1, "failed to read the reserve data of %s err:%d\n", disk->disk_path, errno);
    disk->part2_start_sector = layout.start2;
    disk->preserve_space = layout.preserve;
    disk->installed_partstyle = layout.style;
}

void list_small_disk(tarnwick_disk *disk)
{
    int fd = open(disk->disk_path, O_RDONLY | O_CLOEXEC);
    tarn_table *table = fd >= 0 ? static_cast<tarn_table *>(malloc(sizeof(tarn_table))) : nullptr;
    if (table && tarn_table_read(fd, disk->size_in_byte, table) == 0)
        tarnwick_list_partitions(table, &disk->partitions);
    free(table);
    if (fd >= 0)
        close(fd);
}

} // namespace

void tarnwick_get_tarn_data(tarnwick_disk *disk)
{
    memset(&disk->installed, 0, sizeof(tarnwick_disk) - offsetof(tarnwick_disk, installed));
    tarnwick_syslog(2, "tarnwick_get_tarn_data %s\n", disk->disk_path);

    if (disk->size_in_byte < kMinProbeSize) {
        tarnwick_syslog(2, "disk %s is too small %llu\n", disk->disk_path, static_cast<ull>(disk->size_in_byte));
        // No Tarnwick layout fits on it, but the confirmations still tell what is on it.
        if (disk->size_in_byte > 0)
            list_small_disk(disk);
    } else {
        int fd = open(disk->disk_path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            tarnwick_syslog(2, "failed to open %s %d\n", disk->disk_path, errno);
        } else {
            // The probe reads a few sectors here and there (tables, the EFI partition's FAT and
            // version file): no read-ahead around each of them.
            (void)posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
            probe_open_disk(disk, fd);
            close(fd);
        }
    }

    tarnwick_syslog(2, "disk:<%s %d:%d> model:<%s> size:%llu (%s)\n", disk->disk_path, disk->major, disk->minor,
                    disk->disk_model, static_cast<ull>(disk->size_in_byte), disk->human_readable_size);
    if (disk->installed)
        tarnwick_syslog(2, "%s Tarnwick:<%s> %s secureboot:%d preserve:%llu\n", disk->disk_path, disk->installed_ver,
                        disk->installed_partstyle ? "GPT" : "MBR", disk->installed_secure_boot,
                        static_cast<ull>(disk->preserve_space));
    else
        tarnwick_syslog(2, "%s NO Tarnwick detected\n", disk->disk_path);
}
