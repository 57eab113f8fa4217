// The disk a command acts on, from the command line to a record of the disk table.
#include "disk_target.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "frontend.h"

// Turns what the user typed into a kernel disk name and, where asked, into a record of the disk
// table. An argument with a slash goes through stat and sysfs to reach the name; any other is only
// checked for its characters. Both routes end at the same name check, so a name that comes out
// fits a 32-byte buffer and holds no quote, backslash or slash that could upset a request or a
// /sys path built from it.
int inst_disk_name_valid(const char *name)
{
    size_t n = strlen(name);
    if (n == 0 || n > 31 || name[0] == '.')
        return 0;
    for (size_t i = 0; i < n; i++) {
        char c = name[i];
        // strchr would also match the terminating NUL, but i stays below n, so c is never NUL
        // here.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  strchr("_-.!:", c) != nullptr;
        if (!ok)
            return 0;
    }
    return 1;
}

int inst_device_name(const char *path, char out[32])
{
    struct stat st;
    if (stat(path, &st) != 0) {
        fprintf(stderr, "tarnwick-install: %s: no such device\n", path);
        return 1;
    }
    if (!S_ISBLK(st.st_mode)) {
        fprintf(stderr, "tarnwick-install: %s is not a block device (attach an image with losetup first)\n", path);
        return 1;
    }
    char link[128];
    // The link is named by device number and its target ends in the kernel name: 8:17 may lead to
    // ".../sdb/sdb1", which gives "sdb1".
    snprintf(link, sizeof(link), "/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev));
    char target[PATH_MAX];
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n <= 0) {
        fprintf(stderr, "tarnwick-install: %s: the kernel does not list this block device\n", path);
        return 1;
    }
    // readlink writes no terminator; the byte held back in its size argument leaves room for this
    // one.
    target[n] = '\0';
    const char *base = strrchr(target, '/');
    base = base ? base + 1 : target;
    if (!inst_disk_name_valid(base)) {
        fprintf(stderr, "tarnwick-install: %s: unusable device name\n", path);
        return 1;
    }
    char name[32];
    memcpy(name, base, strlen(base) + 1);
    char sys_path[128];
    // /sys/block has entries for whole disks only, so sdb is found there and sdb1 is not.
    snprintf(sys_path, sizeof(sys_path), "/sys/block/%s", name);
    if (access(sys_path, F_OK) != 0) {
        fprintf(stderr, "tarnwick-install: %s is a partition (%s); name the whole disk\n", path, name);
        return 1;
    }
    memcpy(out, name, sizeof(name));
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
