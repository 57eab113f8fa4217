// Writing the boot images to a disk and reading partition 2 back.
#include "boot_write.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "boot_buffers.h"
#include "boot_efi_edit.h"
#include "disk.h"
#include "disk_io.h"
#include "fail_reason.h"
#include "log.h"
#include "status.h"

namespace {

// Puts the decoded images onto a disk through an open descriptor and then compares the disk with
// the same buffers. The steps share the global buffers: preparing may edit the EFI image in place,
// the stage-1 writer may patch a byte, and the checks compare against whatever these steps left.
// The order is therefore decode, prepare, write, check; a buffer changed between write and check
// would look like a disk error. The EFI image travels in blocks of 1 MiB with the progress raised
// along the way, the stage-1 image in one piece.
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
    tarn_region_writes r;
    tarn_region_begin(&r, offset, TARN_EFI_IMG_SIZE, false);
    return tarnwick_write_efipart_from(images, fd, &r, secure_boot, 0, nullptr);
}

int tarnwick_write_efipart_from(const tarn_boot_images *images, int fd, tarn_region_writes *r, int secure_boot,
                                size_t from, const tarn_disk_edges *edges)
{
    tarnwick_syslog(1, "Formatting part2 EFI offset:%llu secure boot:%d ...\n", (unsigned long long)r->at,
                    secure_boot);
    if (!images->efi || from >= TARN_EFI_BLOCK || r->len != TARN_EFI_IMG_SIZE)
        return 1;

    g_current_progress.store(40);
    for (int i = 0; i < kEfiBlocks; i++) {
        size_t skip = i == 0 ? from : 0;
        size_t at = static_cast<size_t>(i) * TARN_EFI_BLOCK + skip;
        size_t before = r->bytes;
        uint64_t failed_at = 0;
        bool ok = tarnwick_write_changes(fd, images->efi, r, at, TARN_EFI_BLOCK - skip, edges, &failed_at) == 0;
        size_t wrote = ok ? r->bytes - before : static_cast<size_t>(failed_at - at);
        tarnwick_syslog(1, "write disk writelen:%lld datalen:%d [ %s ]\n", (long long)wrote, (int)(TARN_EFI_BLOCK - skip),
                        ok ? "success" : "failed");
        if (ok && wrote < TARN_EFI_BLOCK - skip)
            tarnwick_syslog(1, "  %llu bytes of it were on the disk already and were not written again\n",
                            (unsigned long long)(TARN_EFI_BLOCK - skip - wrote));
        if (!ok) {
            int err = errno;
            tarnwick_syslog(1, "failed to format part2 EFI\n");
            tarnwick_fail_write(err, "writing the EFI partition at byte %llu", (unsigned long long)(r->at + failed_at));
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

namespace {

// Where the stage-1 image goes behind the table of the style, and how many bytes of the area it is
// given (the image, then zeros, the reserve data at the end); 0, or 1 when it does not fit
// (logged). Behind a GPT the image's first sector is given the sector of its remainder.
int stage1_place(tarn_boot_images *images, int style, uint64_t *offset, size_t *len)
{
    if (!images->stage1)
        return 1;
    if (style) {
        tarnwick_syslog(1, "Write GPT stage1 ...\n");
        *offset = 17408;
        *len = TARN_STAGE1_GPT_BYTES;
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
        *offset = 512;
        *len = TARN_STAGE1_MBR_BYTES;
        if (images->stage1_len > TARN_STAGE1_MBR_BYTES) {
            tarnwick_fail("stage1 image of %llu bytes does not fit behind an MBR (%llu)",
                            (unsigned long long)images->stage1_len, (unsigned long long)TARN_STAGE1_MBR_BYTES);
            return 1;
        }
    }
    return 0;
}

} // namespace

int tarnwick_write_legacy_grub(tarn_boot_images *images, int fd, int style)
{
    tarn_region_writes r;
    return tarnwick_write_stage1_changes(images, fd, style, &r, nullptr);
}

int tarnwick_write_stage1_changes(tarn_boot_images *images, int fd, int style, tarn_region_writes *r,
                                  const tarn_disk_edges *edges)
{
    uint64_t offset;
    size_t len;
    if (stage1_place(images, style, &offset, &len) != 0)
        return 1;
    tarn_region_begin(r, offset, len, false);
    uint64_t failed_at = 0;
    int rc = tarnwick_write_changes(fd, images->stage1, r, 0, len, edges, &failed_at);
    int err = errno;
    unsigned long long written = rc == 0 ? r->bytes : failed_at;
    tarnwick_syslog(1, "lseek offset:%llu(%u) writelen:%llu(%u)\n", (unsigned long long)offset, (unsigned)offset,
                    written, (unsigned)len);
    if (rc != 0) {
        tarnwick_syslog(1, "write length error\n");
        tarnwick_fail_write(err, "writing the stage-1 boot image");
        return 1;
    }
    if (r->bytes < len)
        tarnwick_syslog(1, "  %llu bytes of it were on the disk already and were not written again\n",
                        (unsigned long long)(len - r->bytes));
    return 0;
}

namespace {

void part2_progress(size_t done)
{
    g_current_progress.store(51 + static_cast<int>((done - 1) / TARN_EFI_BLOCK) / 4);
}

} // namespace

int tarnwick_check_part2_data(const tarn_boot_images *images, int fd, const char *devpath, uint64_t offset)
{
    tarn_region_writes r;
    tarn_region_begin(&r, offset, TARN_EFI_IMG_SIZE, true);
    return tarnwick_check_part2_writes(images, fd, devpath, &r);
}

int tarnwick_check_part2_writes(const tarn_boot_images *images, int fd, const char *devpath,
                                const tarn_region_writes *r)
{
    tarnwick_syslog(1, "Checking part2 efi data %s ...\n", devpath);
    g_current_progress.store(51);
    if (!images->efi || r->len != TARN_EFI_IMG_SIZE) {
        tarnwick_syslog(1, "efi part data check failed\n");
        return 1;
    }
    uint64_t at = 0;
    if (tarnwick_verify_changes(fd, images->efi, r, &at, part2_progress) != 0) {
        tarnwick_syslog(1, "part2 data check failed at:%llu\n", (unsigned long long)at);
        tarnwick_syslog(1, "efi part data check failed\n");
        tarnwick_fail("the EFI partition reads back different from what was written (MiB %d)",
                      static_cast<int>(at / TARN_EFI_BLOCK));
        return 1;
    }
    tarnwick_syslog(1, "efi part data check success\n");
    return 0;
}

int tarnwick_check_stage1_data(const tarn_boot_images *images, int fd, int style)
{
    tarn_region_writes r;
    tarn_region_begin(&r, style ? 17408 : 512, style ? TARN_STAGE1_GPT_BYTES : TARN_STAGE1_MBR_BYTES, true);
    return tarnwick_check_stage1_writes(images, fd, &r);
}

int tarnwick_check_stage1_writes(const tarn_boot_images *images, int fd, const tarn_region_writes *r)
{
    uint64_t at = 0;
    if (!images->stage1)
        return 1;
    if (tarnwick_verify_changes(fd, images->stage1, r, &at, nullptr) == 0)
        return 0;
    tarnwick_fail("stage1 image read back differs at %llu: the disk did not keep what was written",
                  (unsigned long long)(r->at + at));
    return 1;
}
