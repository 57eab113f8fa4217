// fat subcommand: reads the installed Tarnwick version ("TARNWICK_VERSION=" in /grub/grub.cfg) or,
// with "-s", whether the secure-boot chain is installed, from a FAT volume at the start of a
// device. The volume is mounted read only.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "cli_commands.h"
#include "cli_disk.h"
#include "fat_lib.h"
#include "efi_volume.h"
#include "fat_media.h"

namespace {

const char VERSION_KEY[] = "TARNWICK_VERSION=";
const uint32_t MAX_GRUB_CFG_BYTES = 32u << 20;

// Prints the version value as it stands, with control characters (escape sequences among them)
// shown as "?": it goes to a terminal or a script.
int print_version(const char *text)
{
    size_t len = 0;
    const char *value = cli_version_value(text, &len);
    if (value == nullptr)
        return 1;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        putchar(c < 0x20 || c == 0x7F ? '?' : c);
    }
    putchar('\n');
    return 0;
}

int query_version(void)
{
    char *text = nullptr;
    if (cli_read_grub_cfg(&text) != 0)
        return 1;
    int rc = print_version(text);
    free(text);
    return rc;
}

int query_secure_boot(void)
{
    fat_file *f = fl_fopen("/EFI/BOOT/grubx64_real.efi", "rb");
    if (f == nullptr)
        return 1;
    fl_fclose(f);
    return 0;
}

} // namespace

const char *cli_version_value(const char *text, size_t *len)
{
    const char *key = strstr(text, VERSION_KEY);
    if (key == nullptr)
        return nullptr;
    const char *value = key + strlen(VERSION_KEY);
    if (*value == '"')
        value++;
    *len = strcspn(value, "\"\r\n");
    return value;
}

int cli_read_grub_cfg(char **text)
{
    *text = nullptr;
    fat_file *f = fl_fopen("/grub/grub.cfg", "rb");
    if (f == nullptr)
        return 1;
    fl_fseek(f, 0, 2);
    uint32_t size = fl_fposition(f);
    fl_fseek(f, 0, 0);
    // No file of the 32 MiB EFI partition is larger; a bigger size comes from a corrupt entry.
    if (size > MAX_GRUB_CFG_BYTES) {
        printf("/grub/grub.cfg claims %u bytes, more than an EFI partition holds\n", size);
        fl_fclose(f);
        return 1;
    }
    char *buf = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
    int rc = 1;
    if (buf != nullptr) {
        int got = size == 0 ? 0 : fl_fread(buf, 1, size, f);
        // Only a file read whole counts: a value cut short by a failed read is no version.
        if (got >= 0 && static_cast<uint32_t>(got) == size) {
            buf[size] = '\0';
            *text = buf;
            rc = 0;
        } else {
            free(buf);
        }
    }
    fl_fclose(f);
    return rc;
}

int tarnfat_main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        printf("Usage: tarnfat /dev/sdbs \n");
        printf("Usage: tarnfat -s /dev/sdbs \n");
        return 1;
    }
    const char *device = argv[1];
    int secure_boot = 0;
    if (argv[1][0] == '-') {
        if (argv[1][1] == 'T')
            return 0;
        if (argv[1][1] == 's') {
            if (argc < 3)
                return 1;
            secure_boot = 1;
            device = argv[2];
        }
    }

    int fd = open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("Failed to open %s\n", device);
        return 1;
    }
    g_fat_media_fd = fd;
    g_fat_media_offset = 0;
    fl_set_print_hook(cli_fat_print);
    fl_init();
    int rc = 1;
    if (fl_attach_media(cli_fat_media_read, nullptr) == 0)
        rc = secure_boot ? query_secure_boot() : query_version();
    fl_shutdown();
    close(fd);
    g_fat_media_fd = -1;
    if (cli_finish_output() != 0)
        rc = 1;
    return rc;
}
