// The EFI image without secure boot: the shim, the key manager and the key certificate leave the
// image, and the plain boot loader (the *_real.efi file) becomes the firmware's default boot file.
// The edit happens in memory through the FAT library; only a complete edit is ever written.
#include "boot_efi_edit.h"

#include <cstdlib>
#include <cstring>

#include "boot_buffers.h"
#include "fat_lib.h"
#include "log.h"

namespace {

const uint32_t kImageSectors = TARN_EFI_IMG_SIZE / 512;

// The image the FAT library's callbacks serve while an edit runs (a job's own); the program's
// decoded image otherwise.
uint8_t *g_edited_image = nullptr;

uint8_t *served_image(void)
{
    return g_edited_image ? g_edited_image : g_efi_part_raw_img;
}

bool sectors_in_image(uint32_t sector, uint32_t count)
{
    return served_image() && sector <= kImageSectors && count <= kImageSectors - sector;
}

// One firmware's chain: the loader to keep, the files to remove, the default boot file to create.
struct efi_chain {
    const char *real_loader;
    const char *const *removals;
    const char *default_loader;
    const char *open_real_format;
    const char *open_default_format;
};

const char *const kRemovals64[] = {"/EFI/BOOT/BOOTX64.EFI", "/EFI/BOOT/grubx64.efi",
                                   "/EFI/BOOT/grubx64_real.efi", "/EFI/BOOT/MokManager.efi",
                                   "/EFI/BOOT/mmx64.efi", "/ENROLL_THIS_KEY_IN_MOKMANAGER.cer", nullptr};
const char *const kRemovals32[] = {"/EFI/BOOT/BOOTIA32.EFI", "/EFI/BOOT/grubia32.efi",
                                   "/EFI/BOOT/grubia32_real.efi", "/EFI/BOOT/mmia32.efi", nullptr};

const efi_chain kChain64 = {"/EFI/BOOT/grubx64_real.efi", kRemovals64, "/EFI/BOOT/BOOTX64.EFI",
                            "Open tarnwick efi file %p \n", "Open bootx64 efi file %p \n"};
const efi_chain kChain32 = {"/EFI/BOOT/grubia32_real.efi", kRemovals32, "/EFI/BOOT/BOOTIA32.EFI",
                            "Open tarnwick efi file %p\n", "Open bootia32 efi file %p\n"};

bool file_exists(const char *path)
{
    fat_file *file = fl_fopen(path, "rb");
    if (file)
        fl_fclose(file);
    return file != nullptr;
}

// Reads the whole of an open file; null when it cannot be read whole.
uint8_t *read_whole(fat_file *file, uint32_t *size)
{
    if (fl_fseek(file, 0, 2) != 0)
        return nullptr;
    *size = fl_fposition(file);
    if (fl_fseek(file, 0, 0) != 0)
        return nullptr;
    tarnwick_syslog(1, "tarnwick efi file size %d ...\n", (int)*size);
    uint8_t *data = static_cast<uint8_t *>(malloc(*size ? *size : 1));
    if (!data)
        return nullptr;
    if (*size && fl_fread(data, 1, *size, file) != static_cast<int>(*size)) {
        free(data);
        return nullptr;
    }
    return data;
}

// 0 when the chain was replaced or is absent (an image without this firmware's set), 1 on failure.
int replace_chain(const efi_chain &chain)
{
    fat_file *real = fl_fopen(chain.real_loader, "rb");
    tarnwick_syslog(1, chain.open_real_format, static_cast<void *>(real));
    if (!real)
        return 0;
    uint32_t size = 0;
    uint8_t *loader = read_whole(real, &size);
    fl_fclose(real);
    if (!loader) {
        tarnwick_syslog(1, "failed to read %s\n", chain.real_loader);
        return 1;
    }
    tarnwick_syslog(1, "Now delete all efi files ...\n");
    for (const char *const *p = chain.removals; *p; p++) {
        // A file of the chain that stays would keep the shim chain on a disk asked to have none.
        if (file_exists(*p) && (fl_remove(*p) != 0 || file_exists(*p))) {
            tarnwick_syslog(1, "failed to remove %s\n", *p);
            free(loader);
            return 1;
        }
    }
    fat_file *out = fl_fopen(chain.default_loader, "wb");
    tarnwick_syslog(1, chain.open_default_format, static_cast<void *>(out));
    int rc = 1;
    if (out) {
        bool written = size == 0 || fl_fwrite(loader, 1, size, out) == static_cast<int>(size);
        bool flushed = fl_fflush(out) == 0;
        fl_fclose(out);
        rc = written && flushed ? 0 : 1;
    }
    if (rc != 0)
        tarnwick_syslog(1, "failed to write %s (%u bytes)\n", chain.default_loader, size);
    free(loader);
    return rc;
}

} // namespace

int TarnwickFatMemRead(uint32_t sector, uint8_t *buffer, uint32_t count)
{
    if (!sectors_in_image(sector, count))
        return 0;
    for (uint32_t i = 0; i < count; i++)
        memcpy(buffer + i * 512, served_image() + (static_cast<size_t>(sector) + i) * 512, 512);
    return 1;
}

int TarnwickFatMemWrite(uint32_t sector, const uint8_t *buffer, uint32_t count)
{
    if (!sectors_in_image(sector, count))
        return 0;
    for (uint32_t i = 0; i < count; i++)
        memcpy(served_image() + (static_cast<size_t>(sector) + i) * 512, buffer + i * 512, 512);
    return 1;
}

int tarnwick_edit_efi_image(uint8_t *image)
{
    g_edited_image = image;
    fl_set_print_hook(tarnwick_syslog_printf);
    fl_init();
    int rc = 1;
    if (fl_attach_media(TarnwickFatMemRead, TarnwickFatMemWrite) != 0) {
        // Without the edit the disk would keep the shim chain it was asked not to have.
        tarnwick_syslog(1, "failed to open the EFI image for the secure-boot-off edit\n");
    } else {
        rc = replace_chain(kChain64);
        if (rc == 0)
            rc = replace_chain(kChain32);
    }
    fl_shutdown();
    g_edited_image = nullptr;
    return rc;
}
