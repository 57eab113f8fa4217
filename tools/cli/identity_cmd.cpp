// identity subcommand: "identity DISK" prints the disk's identity as one line, "identity -c DISK
// TEXT" tells whether the disk still has it (size, device number, digests of its first and last
// MiB, serial/WWN, a loop device's backing file), the proof the engine's jobs take.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "cli_commands.h"
#include "cli_disk.h"
#include "disk_guard.h"
#include "disk_identity_text.h"

const char *disk_guard_kernel_name(const char *device)
{
    const char *name = strncmp(device, "/dev/", 5) == 0 ? device + 5 : device;
    if (*name == '\0' || *name == '.' || strchr(name, '/') != nullptr)
        return nullptr;
    return name;
}

namespace {

// The identity of the disk now; 0, or 1 after printing why it cannot be had.
int read_identity(const char *device, const char *name, tarnwick_disk_identity *id)
{
    int fd = open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("Failed to open %s\n", device);
        return 1;
    }
    int rc = tarnwick_identity_read(fd, name, id);
    close(fd);
    if (rc != 0)
        printf("%s cannot be identified: it cannot be read whole\n", device);
    return rc;
}

} // namespace

int identity_main(int argc, char **argv)
{
    bool check = argc == 4 && strcmp(argv[1], "-c") == 0;
    if (argc != 2 && !check) {
        printf("usage: identity DISK | identity -c DISK IDENTITY\n");
        return 1;
    }
    const char *device = check ? argv[2] : argv[1];
    // A device node by its kernel name (what sysfs knows of it belongs to the identity); an image
    // file by its bytes alone.
    const char *name = strncmp(device, "/dev/", 5) == 0 ? disk_guard_kernel_name(device) : "";
    if (name == nullptr) {
        printf("%s is no disk (/dev/NAME)\n", device);
        return 1;
    }
    tarnwick_disk_identity now;
    if (read_identity(device, name, &now) != 0)
        return 1;
    if (!check) {
        char text[256];
        if (tarnwick_identity_format(&now, text, sizeof(text)) != 0)
            return 1;
        printf("%s\n", text);
        return cli_finish_output();
    }
    tarnwick_disk_identity was;
    if (tarnwick_identity_parse(argv[3], &was) != 0) {
        printf("'%s' is no disk identity\n", argv[3]);
        return 1;
    }
    char why[96] = "";
    if (tarnwick_identity_differs(&was, &now, why, sizeof(why))) {
        printf("%s is not the disk it was: %s\n", device, why);
        return 1;
    }
    printf("%s is the disk it was\n", device);
    return 0;
}
