#pragma once
// The EFI image in memory as a FAT volume, and the edit that makes it boot without secure boot.
#include <cstdint>

// FAT library media callbacks over the EFI image being edited (the program's decoded image
// g_efi_part_raw_img while no edit runs); 0 for sectors outside the image.
int TarnwickFatMemRead(uint32_t sector, uint8_t *buffer, uint32_t count);
int TarnwickFatMemWrite(uint32_t sector, const uint8_t *buffer, uint32_t count);

// Without secure boot: replaces the shim chain of the image by the plain loader (the former
// *_real.efi becomes the default boot file). 0 when the image is ready to be written, 1 when the
// edit failed or the image cannot be opened for it (the image must not be written then). image is
// a job's own EFI image of TARN_EFI_IMG_SIZE bytes.
int tarnwick_edit_efi_image(uint8_t *image);
