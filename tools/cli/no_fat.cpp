// Stand-ins for the FAT-based commands when the FAT library is not part of the build.
#include <cstdio>

#include "cli_commands.h"
#include "partresize.h"

int tarnfat_main(int, char **)
{
    printf("tarncli was built without the FAT library\n");
    return 1;
}

int partresize_secure_boot_off(const char *, uint64_t)
{
    printf("tarncli was built without the FAT library\n");
    return 1;
}
