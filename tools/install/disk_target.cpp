// The disk a command acts on, from the command line to a record of the disk table.
#include "disk_target.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "frontend.h"

int inst_disk_name_valid(const char *name)
{
    return tarnwick_disk_name_valid(name);
}

int inst_device_name(const char *path, char out[32])
{
    char why[4300];
    if (tarnwick_disk_name_of_path(path, out, why, sizeof(why)) != 0) {
        fprintf(stderr, "tarnwick-install: %s\n", why);
        return 1;
    }
    return 0;
}

int inst_disk_arg_name(const char *arg, char out[32])
{
    if (strchr(arg, '/'))
        return inst_device_name(arg, out);
    if (!inst_disk_name_valid(arg)) {
        fprintf(stderr, "tarnwick-install: %s is not a disk name\n", arg);
        return 1;
    }
    snprintf(out, 32, "%s", arg);
    return 0;
}

int inst_add_device_disk(const char *name)
{
    if (tarnwick_disk_table_add(name) < 0) {
        fprintf(stderr, "tarnwick-install: the disk table is full; %s cannot be added\n", name);
        return 1;
    }
    return 0;
}
