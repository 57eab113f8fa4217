// The marks that tell a Tarnwick disk from one that merely has its shape: partition 2's table entry
// as an install writes it, and at least one thing only an install writes (the package's boot code in
// sector 0, the package's stage-1 image, an EFI file system with Tarnwick's grub.cfg, or the mark
// an update puts in front of the EFI partition while it rewrites it).
#include "probe.h"

#include <cstring>

#include "boot_unxz.h"
#include "boot_write.h"
#include "disk_io.h"
#include "layout.h"
#include "log.h"
#include "part_table.h"
#include "startup.h"
#include "tables.h"

namespace {

const size_t kBootCodeBytes = 440;

bool template_loaded()
{
    for (size_t i = 0; i < kBootCodeBytes; i++)
        if (i < TARN_MBR_DISKID_OFFSET || i >= TARN_MBR_DISKID_OFFSET + 16)
            if (g_mbr_template[i] != 0)
                return true;
    return false;
}

} // namespace

int tarnwick_table_marks_ok(const tarn_gpt_image *img, int style)
{
    return tarn_table_part2_marks_ok(img, style, tarnwick_table_log);
}

int tarnwick_boot_code_is_template(const uint8_t *sector0, int style)
{
    if (!template_loaded())
        return 0;
    for (size_t i = 0; i < kBootCodeBytes; i++) {
        if (i >= TARN_MBR_DISKID_OFFSET && i < TARN_MBR_DISKID_OFFSET + 16)
            continue; // the disk's own identity
        uint8_t want = g_mbr_template[i];
        if (style != 0 && i == TARN_MBR_STAGE1_SECTOR_OFFSET)
            want = TARN_STAGE1_GPT_SECTOR;
        if (sector0[i] != want)
            return 0;
    }
    return 1;
}

int tarnwick_stage1_is_package(int fd, int style)
{
    if (tarnwick_unxz_stg1_img() != 0 || g_grub_stg1_len < 512)
        return 0;
    uint8_t first[512];
    memcpy(first, g_grub_stg1_raw_img, sizeof(first));
    if (style != 0)
        first[500] = TARN_STAGE1_GPT_SECTOR + 1; // as the install writes it behind a GPT
    uint8_t disk[512];
    uint64_t at = style != 0 ? TARN_STAGE1_GPT_SECTOR * 512 : 512;
    return tarn_pread_full(fd, disk, sizeof(disk), at) == static_cast<ssize_t>(sizeof(disk)) &&
                   memcmp(disk, first, sizeof(first)) == 0
               ? 1
               : 0;
}

int tarnwick_efi_part_marked(int fd, uint64_t start2)
{
    uint8_t sector[512];
    return tarn_pread_full(fd, sector, sizeof(sector), start2 * 512) == static_cast<ssize_t>(sizeof(sector)) &&
                   tarnwick_efi_is_marked(sector)
               ? 1
               : 0;
}
