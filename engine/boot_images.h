#pragma once
// The two boot images of the package: the stage-1 image that goes into the gap in front of
// partition 1, and the FAT file system of the 32 MiB EFI partition. Both are decoded afresh by
// every worker run into buffers that live until the program ends.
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

// Decodes one XZ stream held in memory (check None or CRC32). With a sink, the output goes to it in
// pieces of at most 4096 bytes and the sink returns how many it took; without one it is stored in
// out, at most out_max bytes. The input bytes consumed are added to *in_used, the bytes produced
// to *out_len (either may be null). 0 on success, -1 on failure (logged).
typedef long (*tarn_xz_sink_fn)(const uint8_t *piece, unsigned long len);
int unxz(const uint8_t *in, size_t in_len, tarn_xz_sink_fn sink, uint8_t *out, size_t out_max,
         size_t *in_used, size_t *out_len);

// Read and decode boot/core.img.xz and tarnwick/tarnwick.disk.img.xz of the package directory.
// 0 when the image was read and decoded whole (the EFI image must be exactly 32 MiB), 1 otherwise.
int tarnwick_unxz_stg1_img(void);
int tarnwick_unxz_efipart_img(void);
// The decoder's sink for the EFI image: appends to g_efi_part_raw_img, raises the progress.
long tarnwick_disk_xz_flush(const uint8_t *piece, unsigned long len);

// FAT library media callbacks over the EFI image in memory; 0 for sectors outside the image.
int TarnwickFatMemRead(uint32_t sector, uint8_t *buffer, uint32_t count);
int TarnwickFatMemWrite(uint32_t sector, const uint8_t *buffer, uint32_t count);

// Without secure boot: replaces the shim chain of the image by the plain loader (the former
// *_real.efi becomes the default boot file). 0 when the image is ready to be written, 1 when the
// edit failed or the image cannot be opened for it (the image must not be written then).
int tarnwick_edit_efi_image(void);

// Prepares the decoded EFI image for the secure-boot flag (the edit when it is off), before the
// job writes anything; 0, or 1 when the image cannot be made so (logged).
int tarnwick_prepare_efipart(int secure_boot);
// 0 when the decoded stage-1 image leaves the reserve area free behind the table of the style (0
// MBR, 1 GPT): the image would lose its tail under the reserve data; 1 otherwise (logged).
int tarnwick_stage1_fits(int style);
// Writes the prepared EFI image at byte offset of fd; 0 or 1.
int tarnwick_write_efipart(int fd, uint64_t offset, int secure_boot);
// Writes the stage-1 image behind the table of the style (0 MBR, 1 GPT); 0 or 1.
int tarnwick_write_legacy_grub(int fd, int style);
// Read partition 2 and the stage-1 area back through the job's descriptor, past the page cache,
// and compare them with the images as written; 0 when equal, 1 otherwise (logged). devpath is
// used in messages only.
int tarnwick_check_part2_data(int fd, const char *devpath, uint64_t offset);
int tarnwick_check_stage1_data(int fd, int style);
