#pragma once
// Decoding the XZ-compressed boot images of the package into their buffers.
#include <cstddef>
#include <cstdint>

#include "boot_buffers.h"

// Decodes one XZ stream held in memory (check None or CRC32). With a sink, the output goes to it in
// pieces of at most 4096 bytes and the sink returns how many it took; without one it is stored in
// out, at most out_max bytes. The input bytes consumed are added to *in_used, the bytes produced
// to *out_len (either may be null). 0 on success, -1 on failure (logged).
typedef long (*tarn_xz_sink_fn)(const uint8_t *piece, unsigned long len);
int unxz(const uint8_t *in, size_t in_len, tarn_xz_sink_fn sink, uint8_t *out, size_t out_max,
         size_t *in_used, size_t *out_len);

// Read and decode boot/core.img.xz and tarnwick/tarnwick.disk.img.xz of the package directory.
// 0 when the image was read and decoded whole (the EFI image must be exactly 32 MiB), 1 otherwise.
// Into the program's buffers g_grub_stg1_raw_img and g_efi_part_raw_img:
int tarnwick_unxz_stg1_img(void);
int tarnwick_unxz_efipart_img(void);
// Into a job's own images (allocated when missing):
int tarnwick_unxz_job_stage1(tarn_boot_images *images);
int tarnwick_unxz_job_efipart(tarn_boot_images *images);
// The same without raising the engine's progress, for a decoding beside a request
// (boot_decode_ahead.h); any number may run at once.
int tarnwick_unxz_job_efipart_quiet(tarn_boot_images *images);
// The decoder's sink for the EFI image: appends to the image being decoded (one at a time: only a
// job decodes it), raises the progress.
long tarnwick_disk_xz_flush(const uint8_t *piece, unsigned long len);
