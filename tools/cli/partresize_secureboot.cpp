// partresize -s: turns secure boot off on an EFI partition that is already on the disk. The
// secure-boot chain in front of the real boot loader is removed and the real boot loader
// ("/EFI/BOOT/grub<arch>_real.efi") becomes the default loader, for x64 and for ia32. After the
// change the volume is mounted again and every new default loader is compared with the bytes it
// must hold, so that a status of 0 means the partition boots the real boot loader.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "cli_disk.h"
#include "fat_lib.h"
#include "fat_media.h"
#include "partresize.h"

namespace {

struct boot_chain {
    const char *real_loader;
    const char *default_loader;
    const char *removed[6]; // in order of removal, the default loader first
};

const boot_chain X64_CHAIN = {
    "/EFI/BOOT/grubx64_real.efi",
    "/EFI/BOOT/BOOTX64.EFI",
    {"/EFI/BOOT/BOOTX64.EFI", "/EFI/BOOT/grubx64.efi", "/EFI/BOOT/grubx64_real.efi", "/EFI/BOOT/MokManager.efi",
     "/EFI/BOOT/mmx64.efi", "/ENROLL_THIS_KEY_IN_MOKMANAGER.cer"},
};

const boot_chain IA32_CHAIN = {
    "/EFI/BOOT/grubia32_real.efi",
    "/EFI/BOOT/BOOTIA32.EFI",
    {"/EFI/BOOT/BOOTIA32.EFI", "/EFI/BOOT/grubia32.efi", "/EFI/BOOT/grubia32_real.efi", "/EFI/BOOT/mmia32.efi",
     nullptr, nullptr},
};

// What one architecture's edit wrote: the bytes the new default loader must hold.
struct chain_edit {
    int failed;
    int written;
    uint8_t *loader;
    uint32_t size;
};

int fat_file_exists(const char *path)
{
    fat_file *f = fl_fopen(path, "rb");
    if (f == nullptr)
        return 0;
    fl_fclose(f);
    return 1;
}

// Reads the whole file; returns a buffer of *size bytes (at least one byte allocated) or null.
uint8_t *read_whole_file(fat_file *f, uint32_t *size)
{
    fl_fseek(f, 0, 2);
    *size = fl_fposition(f);
    fl_fseek(f, 0, 0);
    return static_cast<uint8_t *>(malloc(*size == 0 ? 1 : *size));
}

// 1 when the file at path holds exactly size bytes equal to data.
int fat_file_holds(const char *path, const uint8_t *data, uint32_t size)
{
    fat_file *f = fl_fopen(path, "rb");
    if (f == nullptr)
        return 0;
    fl_fseek(f, 0, 2);
    int same = fl_fposition(f) == size;
    fl_fseek(f, 0, 0);
    static uint8_t chunk[65536];
    for (uint32_t done = 0; same && done < size;) {
        uint32_t want = size - done < sizeof(chunk) ? size - done : static_cast<uint32_t>(sizeof(chunk));
        int got = fl_fread(chunk, 1, want, f);
        same = got == static_cast<int>(want) && memcmp(chunk, data + done, want) == 0;
        done += want;
    }
    fl_fclose(f);
    return same;
}

// The edit of one architecture. The removal starts only when the real loader has been read whole,
// and the rest of the chain is removed only when the default loader is gone: otherwise creating
// it would write over the old file without shortening it.
chain_edit replace_chain(const boot_chain &chain, int x64)
{
    chain_edit edit = {0, 0, nullptr, 0};
    fat_file *real = fl_fopen(chain.real_loader, "rb");
    if (x64)
        printf("Open tarnwick efi file %p\n", static_cast<void *>(real));
    else
        printf("Open tarnwick ia32 efi file %p\n", static_cast<void *>(real));
    if (real == nullptr)
        return edit;
    uint32_t size = 0;
    uint8_t *loader = read_whole_file(real, &size);
    if (x64)
        printf("tarnwick x64 efi file size %d ...\n", static_cast<int>(size));
    else
        printf("tarnwick efi file size %d ...\n", static_cast<int>(size));
    int got = loader != nullptr && size > 0 ? fl_fread(loader, 1, size, real) : 0;
    fl_fclose(real);
    if (loader == nullptr || got != static_cast<int>(size)) {
        printf("Failed to read %s, nothing changed\n", chain.real_loader);
        free(loader);
        edit.failed = 1;
        return edit;
    }

    fl_remove(chain.removed[0]);
    if (fat_file_exists(chain.default_loader)) {
        printf("Failed to remove %s, nothing changed\n", chain.default_loader);
        free(loader);
        edit.failed = 1;
        return edit;
    }
    for (size_t i = 1; i < sizeof(chain.removed) / sizeof(chain.removed[0]) && chain.removed[i] != nullptr; i++)
        fl_remove(chain.removed[i]);

    fat_file *out = fl_fopen(chain.default_loader, "wb");
    if (x64)
        printf("Open bootx64 efi file %p\n", static_cast<void *>(out));
    else
        printf("Open bootia32 efi file %p\n", static_cast<void *>(out));
    edit.loader = loader;
    edit.size = size;
    if (out == nullptr) {
        printf("Failed to create %s\n", chain.default_loader);
        edit.failed = 1;
        return edit;
    }
    int put = size > 0 ? fl_fwrite(loader, 1, size, out) : 0;
    fl_fflush(out);
    fl_fclose(out);
    if (put != static_cast<int>(size)) {
        printf("Failed to write %s (%d of %u bytes)\n", chain.default_loader, put, size);
        edit.failed = 1;
        return edit;
    }
    edit.written = 1;
    return edit;
}

// After the library has written back everything it held: mount the volume again, read only, and
// compare the new default loaders with the real loaders they were made from.
int verify_on_medium(const boot_chain *chains[], const chain_edit edits[], int count)
{
    fl_init();
    if (fl_attach_media(cli_fat_media_read, nullptr) != 0)
        return 1;
    int rc = 0;
    for (int i = 0; i < count; i++) {
        if (!edits[i].written)
            continue;
        if (!fat_file_holds(chains[i]->default_loader, edits[i].loader, edits[i].size)) {
            printf("%s does not hold the boot loader after writing\n", chains[i]->default_loader);
            rc = 1;
        }
    }
    fl_shutdown();
    return rc;
}

} // namespace

int partresize_secure_boot_off(const char *device, uint64_t sector)
{
    int fd = open(device, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        printf("Failed to open %s\n", device);
        return 1;
    }
    g_fat_media_fd = fd;
    g_fat_media_offset = sector * 512;
    fl_set_print_hook(cli_fat_print);
    fl_init();
    int rc = 1;
    if (fl_attach_media(cli_fat_media_read, cli_fat_media_write) == 0) {
        const boot_chain *chains[2] = {&X64_CHAIN, &IA32_CHAIN};
        chain_edit edits[2];
        edits[0] = replace_chain(X64_CHAIN, 1);
        edits[1] = replace_chain(IA32_CHAIN, 0);
        fl_shutdown();
        rc = edits[0].failed || edits[1].failed ? 1 : 0;
        if (verify_on_medium(chains, edits, 2) != 0)
            rc = 1;
        free(edits[0].loader);
        free(edits[1].loader);
    } else {
        fl_shutdown();
    }
    if (cli_flush(fd, device) != 0)
        rc = 1;
    close(fd);
    g_fat_media_fd = -1;
    return rc;
}
