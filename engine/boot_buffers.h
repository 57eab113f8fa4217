#pragma once
// The two boot images of the package in memory: the stage-1 image that goes into the gap in front
// of partition 1, and the FAT file system of the 32 MiB EFI partition. The buffers named g_* hold
// what the probe decodes (boot_unxz.h) and live until the program ends; a job decodes and edits
// images of its own (tarn_boot_images), which nothing else sees.
#include <cstddef>
#include <cstdint>

const size_t TARN_STAGE1_BUF_SIZE = 1048576;
const size_t TARN_STAGE1_GPT_BYTES = 1031168;   // sectors 34 to 2047
const size_t TARN_STAGE1_MBR_BYTES = 1048064;   // sectors 1 to 2047
const size_t TARN_EFI_IMG_SIZE = 33554432;      // 65536 sectors
const size_t TARN_EFI_BLOCK = 1048576;

extern uint8_t *g_grub_stg1_raw_img;
extern size_t g_grub_stg1_len;        // bytes the last decoding produced
extern uint8_t *g_efi_part_raw_img;
extern uint32_t g_efi_part_offset;

// A job's own boot images: decoded afresh for it and edited in place for its disk (stage 1's
// sector number behind a GPT, the reserve data an update keeps, the EFI image without secure
// boot), released when the job ends.
struct tarn_boot_images {
    uint8_t *stage1;   // TARN_STAGE1_BUF_SIZE bytes, zero behind stage1_len
    size_t stage1_len;
    uint8_t *efi;      // TARN_EFI_IMG_SIZE bytes
};
void tarn_boot_images_free(tarn_boot_images *images);
