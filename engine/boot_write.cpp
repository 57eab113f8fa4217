// Writing the boot images to a disk and reading partition 2 back.
#include "boot_write.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "boot_buffers.h"
#include "boot_efi_edit.h"
#include "disk.h"
#include "disk_io.h"
#include "disk_verify.h"
#include "fail_reason.h"
#include "log.h"
#include "status.h"

namespace {

const int kEfiBlocks = static_cast<int>(TARN_EFI_IMG_SIZE / TARN_EFI_BLOCK);

} // namespace

int tarnwick_prepare_efipart(tarn_boot_images *images, int secure_boot)
{
    if (!images->efi) {
        tarnwick_syslog(1, "TarnwickProcSecureBoot %d ...\n", secure_boot);
        return 1;
    }
    return tarnwick_efipart_prepared(secure_boot, secure_boot ? 0 : tarnwick_edit_efi_image(images->efi));
}

int tarnwick_efipart_prepared(int secure_boot, int edit_rc)
{
    tarnwick_syslog(1, "TarnwickProcSecureBoot %d ...\n", secure_boot);
    if (secure_boot) {
        tarnwick_syslog(1, "Secure boot is enabled ...\n");
    } else if (edit_rc != 0) {
        tarnwick_syslog(1, "failed to format part2 EFI\n");
        tarnwick_fail("the boot files without secure boot could not be made in the EFI image");
        return 1;
    }
    return 0;
}

int tarnwick_stage1_fits(const tarn_boot_images *images, int style)
{
    size_t room = (style ? TARN_STAGE1_GPT_BYTES : TARN_STAGE1_MBR_BYTES) - TARN_RESERVE_DATA_SIZE;
    if (images->stage1 && images->stage1_len <= room)
        return 0;
    tarnwick_syslog(1, "stage1 image of %llu bytes reaches the reserve area (%llu bytes behind the %s table)\n",
                    (unsigned long long)images->stage1_len, (unsigned long long)room, style ? "GPT" : "MBR");
    return 1;
}

int tarnwick_write_efipart(const tarn_boot_images *images, int fd, uint64_t offset, int secure_boot)
{
    return tarnwick_write_efipart_from(images, fd, offset, secure_boot, 0);
}

int tarnwick_write_efipart_from(const tarn_boot_images *images, int fd, uint64_t offset, int secure_boot,
                                size_t from)
{
    tarnwick_syslog(1, "Formatting part2 EFI offset:%llu secure boot:%d ...\n", (unsigned long long)offset,
                    secure_boot);
    if (!images->efi || from >= TARN_EFI_BLOCK)
        return 1;

    g_current_progress.store(40);
    for (int i = 0; i < kEfiBlocks; i++) {
        size_t skip = i == 0 ? from : 0;
        uint64_t at = offset + static_cast<uint64_t>(i) * TARN_EFI_BLOCK + skip;
        ssize_t n = tarn_pwrite_full(fd, images->efi + static_cast<size_t>(i) * TARN_EFI_BLOCK + skip,
                                     TARN_EFI_BLOCK - skip, at);
        bool ok = n == static_cast<ssize_t>(TARN_EFI_BLOCK - skip);
        tarnwick_syslog(1, "write disk writelen:%lld datalen:%d [ %s ]\n", (long long)n, (int)(TARN_EFI_BLOCK - skip),
                        ok ? "success" : "failed");
        if (!ok) {
            tarnwick_syslog(1, "failed to format part2 EFI\n");
            tarnwick_fail_write(n < 0 ? errno : 0, "writing the EFI partition at byte %llu", (unsigned long long)at);
            return 1;
        }
        g_current_progress.store(40 + i / 4);
    }
    return 0;
}

namespace {

const char kEfiMark[] = "TARNWICK EFI PARTITION BEING WRITTEN";

} // namespace

void tarnwick_efi_mark_sector(uint8_t sector[512])
{
    memset(sector, 0, 512);
    memcpy(sector, kEfiMark, sizeof(kEfiMark) - 1);
}

int tarnwick_efi_is_marked(const uint8_t sector[512])
{
    uint8_t mark[512];
    tarnwick_efi_mark_sector(mark);
    return memcmp(mark, sector, sizeof(mark)) == 0 ? 1 : 0;
}

int tarnwick_write_legacy_grub(tarn_boot_images *images, int fd, int style)
{
    if (!images->stage1)
        return 1;
    uint64_t offset;
    size_t len;
    if (style) {
        tarnwick_syslog(1, "Write GPT stage1 ...\n");
        offset = 17408;
        len = TARN_STAGE1_GPT_BYTES;
        // Behind a GPT the gap is 1031168 bytes; a larger image would lose its tail there.
        if (images->stage1_len > TARN_STAGE1_GPT_BYTES) {
            tarnwick_fail("stage1 image of %llu bytes does not fit behind a GPT (%llu)",
                            (unsigned long long)images->stage1_len, (unsigned long long)TARN_STAGE1_GPT_BYTES);
            return 1;
        }
        // The image's remainder follows its first sector, at sector 35.
        images->stage1[500] = 35;
    } else {
        tarnwick_syslog(1, "Write MBR stage1 ...\n");
        offset = 512;
        len = TARN_STAGE1_MBR_BYTES;
        if (images->stage1_len > TARN_STAGE1_MBR_BYTES) {
            tarnwick_fail("stage1 image of %llu bytes does not fit behind an MBR (%llu)",
                            (unsigned long long)images->stage1_len, (unsigned long long)TARN_STAGE1_MBR_BYTES);
            return 1;
        }
    }
    ssize_t n = tarn_pwrite_full(fd, images->stage1, len, offset);
    unsigned long long written = n > 0 ? static_cast<unsigned long long>(n) : 0;
    tarnwick_syslog(1, "lseek offset:%llu(%u) writelen:%llu(%u)\n", (unsigned long long)offset, (unsigned)offset,
                    written, (unsigned)len);
    if (written != len) {
        tarnwick_syslog(1, "write length error\n");
        tarnwick_fail_write(n < 0 ? errno : 0, "writing the stage-1 boot image");
        return 1;
    }
    return 0;
}

int tarnwick_check_part2_data(const tarn_boot_images *images, int fd, const char *devpath, uint64_t offset)
{
    tarnwick_syslog(1, "Checking part2 efi data %s ...\n", devpath);
    g_current_progress.store(51);
    void *block = malloc(TARN_EFI_BLOCK);
    if (!images->efi || !block) {
        // Without a buffer nothing was compared, and an unchecked partition is no verified one.
        tarnwick_syslog(1, "failed to alloc check buffer\n");
        tarnwick_syslog(1, "efi part data check failed\n");
        free(block);
        return 1;
    }
    int rc = 0;
    for (int i = 0; i < kEfiBlocks; i++) {
        long long n = tarnwick_read_uncached(fd, block, TARN_EFI_BLOCK, offset + static_cast<uint64_t>(i) * TARN_EFI_BLOCK);
        bool same = n == static_cast<long long>(TARN_EFI_BLOCK) &&
                    memcmp(block, images->efi + static_cast<size_t>(i) * TARN_EFI_BLOCK, TARN_EFI_BLOCK) == 0;
        if (!same) {
            tarnwick_syslog(1, "part2 data check failed i=%d len:%llu\n", i,
                            (unsigned long long)(n > 0 ? n : 0));
            tarnwick_syslog(1, "efi part data check failed\n");
            tarnwick_fail("the EFI partition reads back different from what was written (MiB %d)", i);
            rc = 1;
            break;
        }
        g_current_progress.store(51 + i / 4);
    }
    if (rc == 0)
        tarnwick_syslog(1, "efi part data check success\n");
    free(block);
    return rc;
}

int tarnwick_check_stage1_data(const tarn_boot_images *images, int fd, int style)
{
    if (!images->stage1)
        return 1;
    return tarnwick_verify_region(fd, style ? 17408 : 512, images->stage1,
                                  style ? TARN_STAGE1_GPT_BYTES : TARN_STAGE1_MBR_BYTES, "stage1 image");
}
