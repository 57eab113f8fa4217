// unused subcommand: "unused DISK" is 0 when nothing of the running system uses the disk (the
// engine's rules: system disk, mounts by device number, holders, loop devices over one file, an
// exclusive holder), else 1 with the reason.
#include <cstdio>

#include "cli_commands.h"
#include "disk_guard.h"
#include "disk_in_use.h"

int unused_main(int argc, char **argv)
{
    if (argc != 2) {
        printf("usage: unused DISK\n");
        return 1;
    }
    const char *name = disk_guard_kernel_name(argv[1]);
    if (name == nullptr) {
        printf("%s is no disk (/dev/NAME)\n", argv[1]);
        return 1;
    }
    char why[512] = "";
    if (tarnwick_disk_in_use_reason(name, why, sizeof(why)) != 0) {
        printf("%s\n", why);
        return 1;
    }
    printf("/dev/%s is not in use\n", name);
    return 0;
}
