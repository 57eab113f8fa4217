#pragma once
// The two boot images of the package in memory: the stage-1 image that goes into the gap in front
// of partition 1, and the FAT file system of the 32 MiB EFI partition. Both are decoded afresh by
// every worker run (boot_unxz.h) into buffers that live until the program ends; one thread at a
// time uses them.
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
