// Recognition of an installed Tarnwick layout: a data partition from sector 2048 and a 32 MiB EFI
// partition right behind it, in an MBR or a GPT. Everything here only reads the disk.
#include "probe.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "disk_io.h"
#include "log.h"
#include "part_table.h"

namespace {

const uint64_t kMinProbeSize = 67108864; // 64 MiB
const uint64_t kPart1Start = 2048;
const uint64_t kPart2Sectors = 65536;    // 32 MiB
const uint64_t kGptBackupSectors = 33;   // backup entries and header at the end of the disk

struct probe_layout {
    int style; // 0 MBR, 1 GPT
    uint64_t start1, count1, start2, count2;
    uint64_t preserve;
};

typedef unsigned long long ull;

// Reads the partition geometry from the head copy; false when the GPT does not name a Tarnwick
// EFI partition or its entries are unusable (logged).
bool read_layout(const tarn_gpt_image *img, uint64_t disk_size, probe_layout *out)
{
    uint64_t disk_sectors = disk_size / 512;
    bool gpt = img->ProtectiveMbr.PartTbl[0].FsFlag == TARN_MBR_TYPE_PROTECTIVE &&
               memcmp(img->Head.Signature, "EFI PART", 8) == 0;
    if (!gpt) {
        out->style = 0;
        out->start1 = img->ProtectiveMbr.PartTbl[0].StartSectorId;
        out->count1 = img->ProtectiveMbr.PartTbl[0].SectorCount;
        out->start2 = img->ProtectiveMbr.PartTbl[1].StartSectorId;
        out->count2 = img->ProtectiveMbr.PartTbl[1].SectorCount;
        uint64_t end2 = out->start2 + out->count2;
        out->preserve = end2 <= disk_sectors ? disk_size - end2 * 512 : UINT64_MAX;
        return true;
    }
    out->style = 1;
    const tarn_gpt_entry &e1 = img->Entries[0];
    const tarn_gpt_entry &e2 = img->Entries[1];
    out->start1 = e1.StartLBA;
    out->start2 = e2.StartLBA;
    if (out->start1 == 0 || out->start2 == 0) {
        tarnwick_syslog(2, "NO tarnwick efi part layout <%llu %llu>\n", static_cast<ull>(out->start1),
                        static_cast<ull>(out->start2));
        return false;
    }
    char name[37];
    size_t n = 0;
    while (n < 36 && e2.Name[2 * n] != 0) {
        name[n] = static_cast<char>(e2.Name[2 * n]);
        n++;
    }
    name[n] = '\0';
    if (strcmp(name, TARN_PART2_NAME) != 0) {
        tarnwick_syslog(2, "Invalid efi part2 name <%s>\n", name);
        return false;
    }
    // An entry that ends before it starts gives no usable count; the layout check rejects it.
    out->count1 = e1.LastLBA >= e1.StartLBA ? e1.LastLBA - e1.StartLBA + 1 : 0;
    out->count2 = e2.LastLBA >= e2.StartLBA ? e2.LastLBA - e2.StartLBA + 1 : 0;
    uint64_t used = e2.LastLBA < disk_sectors ? e2.LastLBA + 1 + kGptBackupSectors : UINT64_MAX;
    out->preserve = used <= disk_sectors ? disk_size - used * 512 : UINT64_MAX;
    return true;
}

// The Tarnwick shape; a partition 2 that reaches past the end of the disk (or into the GPT backup)
// is not a layout the engine can update, so it does not count either.
bool layout_is_tarnwick(const probe_layout &l)
{
    bool ok = l.start1 == kPart1Start && l.count2 == kPart2Sectors && l.count1 + kPart1Start == l.start2 &&
              l.preserve != UINT64_MAX;
    if (!ok) {
        tarnwick_syslog(2, "Not valid tarnwick partition layout [%llu %llu] [%llu %llu]\n", static_cast<ull>(l.start1),
                        static_cast<ull>(l.count1), static_cast<ull>(l.start2), static_cast<ull>(l.count2));
        return false;
    }
    tarnwick_syslog(2, "tarnwick partition layout check OK: [%llu %llu] [%llu %llu]\n", static_cast<ull>(kPart1Start),
                    static_cast<ull>(l.count1), static_cast<ull>(l.start2), static_cast<ull>(kPart2Sectors));
    return true;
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
    tarn_gpt_image img;
    memcpy(&img, disk->head_sectors, sizeof(img));
    probe_layout layout;
    bool readable = read_layout(&img, disk->size_in_byte, &layout);
    disk->found_partstyle = layout.style;
    if (!readable || !layout_is_tarnwick(layout))
        return;

    if (!tarnwick_table_marks_ok(&img, layout.style))
        return;
    tarnwick_syslog(2, "now check secure boot for %s ...\n", disk->disk_path);
    int efi_mark = tarnwick_probe_read_efi_part(disk, fd, layout.start2);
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

} // namespace

void tarnwick_get_tarn_data(tarnwick_disk *disk)
{
    memset(&disk->installed, 0, sizeof(tarnwick_disk) - offsetof(tarnwick_disk, installed));
    tarnwick_syslog(2, "tarnwick_get_tarn_data %s\n", disk->disk_path);

    if (disk->size_in_byte < kMinProbeSize) {
        tarnwick_syslog(2, "disk %s is too small %llu\n", disk->disk_path, static_cast<ull>(disk->size_in_byte));
    } else {
        int fd = open(disk->disk_path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            tarnwick_syslog(2, "failed to open %s %d\n", disk->disk_path, errno);
        } else {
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
