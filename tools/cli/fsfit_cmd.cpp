// fsfit subcommand: "fsfit DISK START END" is 0 when the file system of the partition whose table
// entry runs from sector START to END (exclusive) ends inside the entry by its own account (or,
// when it is none that can be measured, the 32 MiB from END on are empty), else 1 with the reason.
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "cli_commands.h"
#include "cli_disk.h"
#include "fs_extent.h"

int fsfit_main(int argc, char **argv)
{
    uint64_t start = 0, end = 0;
    if (argc != 4 || cli_parse_sector(argv[2], &start) != 0 || cli_parse_sector(argv[3], &end) != 0) {
        printf("usage: fsfit DISK START END\n");
        return 1;
    }
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("Failed to open %s\n", argv[1]);
        return 1;
    }
    char what[320] = "";
    int rc = tarn_fs_fits_entry(fd, start, end, what, sizeof(what));
    close(fd);
    printf("%s\n", what);
    return rc;
}
