// Reading an installed disk's EFI partition during the probe: the version line of grub.cfg and the
// presence of the secure-boot loader. The FAT library sees the partition through a read callback
// only, so nothing is ever written to the disk.
#include "probe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "disk_io.h"
#include "fat_lib.h"
#include "log.h"

// The read callback gets no disk argument, so it finds the disk through these two; the probe sets
// them before attaching and resets them at the end, which allows one EFI partition at a time.
int g_fatlib_media_fd = -1;
uint64_t g_fatlib_media_offset = 0;

namespace {

const char kVersionMarker[] = "TARNWICK_VERSION=";
const uint32_t kEfiPartBytes = 65536u * 512u; // no file of the 32 MiB partition can be larger

int fatlib_get_tarnwick_version(tarnwick_disk *disk)
{
    fat_file *file = fl_fopen("/grub/grub.cfg", "rb");
    if (!file) {
        tarnwick_syslog(2, "No grub.cfg found\n");
        return 1;
    }
    fl_fseek(file, 0, 2);
    // The seek to the end (2 is SEEK_END) makes this position the file's size; the next seek goes
    // back so that the read starts at byte 0.
    uint32_t size = fl_fposition(file);
    fl_fseek(file, 0, 0);
    // The bound is tested before allocating and also keeps size + 1 from wrapping to 0.
    char *text = size <= kEfiPartBytes ? static_cast<char *>(malloc(size + 1)) : nullptr;
    int rc = 1;
    if (text) {
        int got = size > 0 ? fl_fread(text, 1, size, file) : 0;
        // Ends the text after the bytes really read; a failed read leaves it empty, so the parser
        // finds no marker and returns 1.
        text[got > 0 ? got : 0] = '\0';
        rc = tarnwick_parse_cfg_version(text, disk->installed_ver, sizeof(disk->installed_ver));
        free(text);
    }
    fl_fclose(file);
    return rc;
}

bool file_exists(const char *path)
{
    fat_file *file = fl_fopen(path, "rb");
    if (file)
        fl_fclose(file);
    return file != nullptr;
}

} // namespace

int fatlib_media_sector_read(uint32_t sector, uint8_t *buffer, uint32_t count)
{
    if (g_fatlib_media_fd < 0 || !buffer)
        return 0;
    // The 64-bit offset widens the whole sum: offset 10000000 and sector 1 give byte 5120000512,
    // which 32 bits could not hold.
    uint64_t offset = (g_fatlib_media_offset + sector) * 512;
    size_t len = static_cast<size_t>(count) * 512;
    return tarn_pread_full(g_fatlib_media_fd, buffer, len, offset) == static_cast<ssize_t>(len) ? 1 : 0;
}

int tarnwick_parse_cfg_version(const char *text, char *out, size_t outlen)
{
    const char *p = strstr(text, kVersionMarker);
    if (!p || outlen == 0)
        return 1;
    // sizeof counts the marker's terminating zero, hence the minus 1.
    p += sizeof(kVersionMarker) - 1;
    if (*p == '"')
        p++;
    // Stops at the end of the text too, so an unclosed quote is harmless: "1.2 and a line feed
    // gives 1.2.
    size_t n = strcspn(p, "\"\r\n");
    if (n > 30)
        n = 30;
    // Leaves room for the terminator; outlen 0 was turned away above, so the subtraction cannot
    // wrap.
    if (n > outlen - 1)
        n = outlen - 1;
    memcpy(out, p, n);
    out[n] = '\0';
    return 0;
}

int tarnwick_probe_read_efi_part(tarnwick_disk *disk, int fd, uint64_t start2)
{
    int tarnwick_fs = 0;
    g_fatlib_media_fd = fd;
    g_fatlib_media_offset = start2;
    fl_set_print_hook(tarnwick_syslog_printf);
    fl_init();
    if (fl_attach_media(fatlib_media_sector_read, nullptr) != 0) {
        tarnwick_syslog(2, "fl_attach_media failed\n");
    } else {
        int rc = fatlib_get_tarnwick_version(disk);
        // The marker alone decides: with an empty value the partition still counts as Tarnwick's,
        // though installed_ver stays empty.
        tarnwick_fs = rc == 0;
        if (rc != 0)
            tarnwick_syslog(2, "fatlib_get_tarnwick_version failed %d\n", 1);
        else if (disk->installed_ver[0] == '\0')
            tarnwick_syslog(2, "fatlib_get_tarnwick_version failed %d\n", 0);

        bool real = file_exists("/EFI/BOOT/grubx64_real.efi");
        // With a version read, a missing grubx64_real.efi means secure boot is off. Without one,
        // its absence counts only if BOOTX64.EFI is there; otherwise the state stays unknown.
        if (disk->installed_ver[0] != '\0') {
            if (real)
                tarnwick_syslog(1, "/EFI/BOOT/grubx64_real.efi find, secure boot in enabled\n");
            else
                tarnwick_syslog(1, "/EFI/BOOT/grubx64_real.efi not exist\n");
            disk->installed_secure_boot = real ? 1 : 0;
            disk->installed_sb_known = 1;
        } else if (real || file_exists("/EFI/BOOT/BOOTX64.EFI")) {
            // A partly rewritten partition still tells by its loader files which chain it had.
            disk->installed_secure_boot = real ? 1 : 0;
            disk->installed_sb_known = 1;
        }
    }
    fl_shutdown();
    // Reached after a failed attach as well; later callbacks return 0, and closing fd is left to
    // the caller.
    g_fatlib_media_fd = -1;
    g_fatlib_media_offset = 0;
    return tarnwick_fs;
}
