// fsfit subcommand: "fsfit [-i IMAGE | -p] DISK START END" is 0 when the file system of the
// partition whose table entry runs from sector START to END (exclusive) ends inside the entry by
// its own account, else 1 with the reason. A file system that cannot be measured passes only when
// the 32 MiB from END on are empty: zeros, or with -i sectors equal to those of the EFI image IMAGE
// (an interrupted run wrote them), or with -p not examined (the table names them the EFI
// partition already).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "cli_commands.h"
#include "cli_disk.h"
#include "fs_extent.h"

int fsfit_main(int argc, char **argv)
{
    tarn_fs_behind behind = {-1, 0};
    const char *image = nullptr;
    int at = 1;
    if (argc > 1 && strcmp(argv[1], "-p") == 0) {
        behind.is_partition = 1;
        at = 2;
    } else if (argc > 2 && strcmp(argv[1], "-i") == 0) {
        image = argv[2];
        at = 3;
    }
    uint64_t start = 0, end = 0;
    if (argc != at + 3 || cli_parse_sector(argv[at + 1], &start) != 0 || cli_parse_sector(argv[at + 2], &end) != 0) {
        printf("usage: fsfit [-i IMAGE | -p] DISK START END\n");
        return 1;
    }
    const char *device = argv[at];
    int fd = open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("Failed to open %s\n", device);
        return 1;
    }
    if (image) {
        behind.image_fd = open(image, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (behind.image_fd < 0) {
            printf("Failed to open %s\n", image);
            close(fd);
            return 1;
        }
    }
    char what[320] = "";
    int rc = tarn_fs_fits_entry(fd, start, end, behind, what, sizeof(what));
    if (behind.image_fd >= 0)
        close(behind.image_fd);
    close(fd);
    printf("%s\n", what);
    return rc;
}
