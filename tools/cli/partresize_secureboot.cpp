// partresize -s: turns secure boot off on an EFI partition that is already on the disk. The
// secure-boot chain in front of the real boot loader is removed and the real boot loader
// ("/EFI/BOOT/grub<arch>_real.efi") becomes the default loader, for x64 and for ia32.
//
// The edit survives interruption: the real loader is the only copy of the boot loader, so it is
// removed last, once the new default loader has been written whole, flushed and read back equal
// from a fresh mount. A run that was cut short leaves the real loader in place, and the next run
// finishes the change. Before anything is removed, every architecture is checked: its real loader
// read whole, its default loader path free to be created, and room on the volume for the new
// loader beside the real one. A failed transfer of the medium ends the edit with status 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "cli_disk.h"
#include "fat_lib.h"
#include "fat_media.h"
#include "partresize.h"

namespace {

struct boot_chain {
    const char *real_loader;
    const char *default_loader;
    const char *removed[6]; // removed before the new default loader is written, the default loader first
    const char *opened_real;   // messages of the edit
    const char *size_line;
    const char *opened_default;
};

const boot_chain X64_CHAIN = {
    "/EFI/BOOT/grubx64_real.efi",
    "/EFI/BOOT/BOOTX64.EFI",
    {"/EFI/BOOT/BOOTX64.EFI", "/EFI/BOOT/grubx64.efi", "/EFI/BOOT/MokManager.efi", "/EFI/BOOT/mmx64.efi",
     "/ENROLL_THIS_KEY_IN_MOKMANAGER.cer", nullptr},
    "Open tarnwick efi file %p\n",
    "tarnwick x64 efi file size %d ...\n",
    "Open bootx64 efi file %p\n",
};

const boot_chain IA32_CHAIN = {
    "/EFI/BOOT/grubia32_real.efi",
    "/EFI/BOOT/BOOTIA32.EFI",
    {"/EFI/BOOT/BOOTIA32.EFI", "/EFI/BOOT/grubia32.efi", "/EFI/BOOT/mmia32.efi", nullptr, nullptr, nullptr},
    "Open tarnwick ia32 efi file %p\n",
    "tarnwick efi file size %d ...\n",
    "Open bootia32 efi file %p\n",
};

const uint32_t MAX_LOADER_BYTES = 32u << 20;

// One architecture's change, worked out before anything is removed.
struct chain_plan {
    const boot_chain *chain;
    uint8_t *loader;          // bytes of the real loader; null when there is none
    uint32_t size;
    uint32_t loader_clusters; // clusters the new default loader takes, and so does the real loader
    uint32_t freed_clusters;  // clusters of the files removed before the new loader is written
};

uint32_t clusters_for(uint32_t bytes)
{
    uint32_t cluster = fl_cluster_bytes();
    return cluster == 0 ? 0 : static_cast<uint32_t>((static_cast<uint64_t>(bytes) + cluster - 1) / cluster);
}

// Size of a file that can be opened, or -1 when there is none.
long long fat_file_size(const char *path)
{
    fat_file *f = fl_fopen(path, "rb");
    if (f == nullptr)
        return -1;
    fl_fseek(f, 0, 2);
    long long size = fl_fposition(f);
    fl_fclose(f);
    return size;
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

int media_failed(void)
{
    if (g_fat_media_failures == 0)
        return 0;
    printf("Failed to read or write the EFI partition (%u transfers failed)\n", g_fat_media_failures);
    return 1;
}

// Reads the real loader and checks that the change can be made. 0 when the plan is ready (or the
// architecture has no real loader and is left alone), 1 when nothing may be changed.
int plan_chain(const boot_chain &chain, chain_plan *plan)
{
    memset(plan, 0, sizeof(*plan));
    plan->chain = &chain;
    fat_file *real = fl_fopen(chain.real_loader, "rb");
    printf(chain.opened_real, static_cast<void *>(real));
    if (real == nullptr)
        return media_failed();
    fl_fseek(real, 0, 2);
    uint32_t size = fl_fposition(real);
    fl_fseek(real, 0, 0);
    printf(chain.size_line, static_cast<int>(size));
    // No file of the 32 MiB EFI partition is larger; a bigger size comes from a corrupt entry.
    uint8_t *loader = size <= MAX_LOADER_BYTES ? static_cast<uint8_t *>(malloc(size == 0 ? 1 : size)) : nullptr;
    int got = loader != nullptr && size > 0 ? fl_fread(loader, 1, size, real) : 0;
    fl_fclose(real);
    if (loader == nullptr || got != static_cast<int>(size) || media_failed()) {
        printf("Failed to read %s, nothing changed\n", chain.real_loader);
        free(loader);
        return 1;
    }
    plan->loader = loader;
    plan->size = size;
    plan->loader_clusters = clusters_for(size);

    // Whatever holds the default loader's name must be a file that the removal can take away: a
    // hidden or system entry or a directory of that name would make the creation fail.
    long long present = fat_file_size(chain.default_loader);
    if (present < 0 && fl_entry_exists(chain.default_loader) != 0) {
        printf("%s exists but is no plain file (hidden, system or a directory), nothing changed\n",
               chain.default_loader);
        return 1;
    }
    if (present <= 0 || (static_cast<uint32_t>(present) == size && fat_file_holds(chain.default_loader, loader, size)))
        printf("Finishing an interrupted change of %s\n", chain.default_loader);
    for (size_t i = 0; i < sizeof(chain.removed) / sizeof(chain.removed[0]) && chain.removed[i] != nullptr; i++) {
        long long bytes = fat_file_size(chain.removed[i]);
        if (bytes > 0)
            plan->freed_clusters += clusters_for(static_cast<uint32_t>(bytes));
    }
    return media_failed();
}

// The architectures are changed one after the other; each new loader is written while its real
// loader still exists, and one cluster is kept for the directory in case it has to grow.
int check_room(const chain_plan plans[], int count)
{
    uint32_t free_clusters = 0;
    if (fl_free_clusters(&free_clusters) != 0) {
        printf("Failed to read the FAT of the EFI partition, nothing changed\n");
        return 1;
    }
    uint64_t available = free_clusters;
    for (int i = 0; i < count; i++) {
        if (plans[i].loader == nullptr)
            continue;
        available += plans[i].freed_clusters;
        uint64_t needed = static_cast<uint64_t>(plans[i].loader_clusters) + 1;
        if (available < needed) {
            printf("Not enough room on the EFI partition for %s (%llu clusters needed, %llu free), nothing changed\n",
                   plans[i].chain->default_loader, static_cast<unsigned long long>(needed),
                   static_cast<unsigned long long>(available));
            return 1;
        }
        // The new loader takes as many clusters as its real loader gives back at the end.
    }
    return 0;
}

// Mounts the volume again, so that what follows sees the medium and not the library's caches.
int remount(void)
{
    fl_shutdown();
    fl_init();
    return fl_attach_media(cli_fat_media_read, cli_fat_media_write) == 0 ? 0 : 1;
}

// Writes the new default loader of one architecture and then removes its real loader.
int apply_chain(const chain_plan &plan, int fd, const char *device)
{
    const boot_chain &chain = *plan.chain;
    for (size_t i = 0; i < sizeof(chain.removed) / sizeof(chain.removed[0]) && chain.removed[i] != nullptr; i++) {
        fl_remove(chain.removed[i]);
        if (media_failed())
            return 1;
    }
    // "wb" on a file that is still there would write over it without shortening it.
    if (fl_entry_exists(chain.default_loader) != 0) {
        printf("Failed to remove %s\n", chain.default_loader);
        return 1;
    }

    fat_file *out = fl_fopen(chain.default_loader, "wb");
    printf(chain.opened_default, static_cast<void *>(out));
    if (out == nullptr) {
        printf("Failed to create %s\n", chain.default_loader);
        media_failed();
        return 1;
    }
    int put = plan.size > 0 ? fl_fwrite(plan.loader, 1, plan.size, out) : 0;
    int flushed = fl_fflush(out);
    fl_fclose(out);
    if (put != static_cast<int>(plan.size) || flushed != 0) {
        printf("Failed to write %s (%d of %u bytes)\n", chain.default_loader, put, plan.size);
        media_failed();
        return 1;
    }
    if (media_failed() || remount() != 0 || cli_flush(fd, device) != 0)
        return 1;
    // Read back from a fresh mount past the page cache: what the medium holds, not what the cache
    // kept of writes the disk may have dropped, decides whether the only other loader may go.
    g_fat_media_uncached = 1;
    int holds = remount() == 0 && fat_file_holds(chain.default_loader, plan.loader, plan.size);
    g_fat_media_uncached = 0;
    if (!holds) {
        printf("%s does not hold the boot loader after writing\n", chain.default_loader);
        media_failed();
        return 1;
    }

    // The new default loader is on the medium: the real loader may go now.
    fl_remove(chain.real_loader);
    if (media_failed() || remount() != 0)
        return 1;
    if (fl_entry_exists(chain.real_loader) != 0) {
        printf("Failed to remove %s\n", chain.real_loader);
        return 1;
    }
    return cli_flush(fd, device);
}

// Without a real loader there is nothing to change, but the partition still has to boot: the x64
// default loader must be a file with contents.
int check_default_loader(const boot_chain &chain)
{
    if (fat_file_size(chain.default_loader) > 0)
        return 0;
    if (media_failed())
        return 1;
    printf("%s is missing or empty\n", chain.default_loader);
    return 1;
}

// Space an interrupted run left behind is given back before anything is planned, so that the
// room check counts it and a second run leaves the volume as a run without a cut would.
int mend_volume(void)
{
    uint32_t copied = 0, reclaimed = 0;
    int res = fl_mend_volume(&copied, &reclaimed);
    if (copied != 0)
        printf("Copied %u sectors of the first FAT to the other FAT copies\n", copied);
    if (reclaimed != 0)
        printf("Reclaimed %u clusters that no file uses\n", reclaimed);
    if (res == -2)
        printf("The EFI partition's directories share or loop clusters, no space reclaimed\n");
    // The first FAT is what every change reads: a damaged one would hand out clusters of files.
    if (res == -3) {
        printf("The first FAT of the EFI partition is damaged (it differs from its copy where no interrupted "
               "change explains it), nothing changed\n");
        return 1;
    }
    return media_failed();
}

int secure_boot_off(int fd, const char *device)
{
    chain_plan plans[2];
    if (mend_volume() != 0)
        return 1;
    int rc = plan_chain(X64_CHAIN, &plans[0]);
    if (rc == 0)
        rc = plan_chain(IA32_CHAIN, &plans[1]);
    else
        memset(&plans[1], 0, sizeof(plans[1]));
    if (rc == 0)
        rc = check_room(plans, 2);
    for (int i = 0; i < 2 && rc == 0; i++) {
        if (plans[i].loader != nullptr)
            rc = apply_chain(plans[i], fd, device);
    }
    if (rc == 0 && plans[0].loader == nullptr)
        rc = check_default_loader(X64_CHAIN);
    free(plans[0].loader);
    free(plans[1].loader);
    return rc;
}

} // namespace

int partresize_secure_boot_off(const char *device, uint64_t sector)
{
    int fd = cli_open_writer(device);
    if (fd < 0)
        return 1;
    if (partresize_check_tarnwick_efi(fd, device, sector) != 0) {
        close(fd);
        g_fat_media_fd = -1;
        return 1;
    }
    g_fat_media_fd = fd;
    g_fat_media_offset = sector * 512;
    g_fat_media_failures = 0;
    fl_set_print_hook(cli_fat_print);
    fl_init();
    int rc = 1;
    if (fl_attach_media(cli_fat_media_read, cli_fat_media_write) == 0)
        rc = secure_boot_off(fd, device);
    fl_shutdown();
    if (g_fat_media_failures != 0)
        rc = 1;
    if (cli_flush(fd, device) != 0)
        rc = 1;
    close(fd);
    g_fat_media_fd = -1;
    return rc;
}
