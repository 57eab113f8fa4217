// The buffers of the decoded boot images.
#include "boot_buffers.h"

#include <cstdlib>

#include "frontend.h"

uint8_t *g_grub_stg1_raw_img = nullptr;
size_t g_grub_stg1_len = 0;
uint8_t *g_efi_part_raw_img = nullptr;
uint32_t g_efi_part_offset = 0;

void tarn_boot_images_free(tarn_boot_images *images)
{
    free(images->stage1);
    free(images->efi);
    images->stage1 = nullptr;
    images->stage1_len = 0;
    images->efi = nullptr;
}

// Can be called repeatedly, since free accepts null. With the pointer back at null, the FAT sector
// callbacks refuse every access to the EFI image.
void tarnwick_boot_images_release(void)
{
    free(g_grub_stg1_raw_img);
    g_grub_stg1_raw_img = nullptr;
    g_grub_stg1_len = 0;
    free(g_efi_part_raw_img);
    g_efi_part_raw_img = nullptr;
    g_efi_part_offset = 0;
}
