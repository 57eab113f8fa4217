// Whether a disk or one of its partitions is mounted, and unmounting them before the engine writes
// the disk. A mounts line belongs to the disk only when its source is the disk path itself or a
// partition of it, so another disk whose name merely begins the same way is never touched.
#include "disk.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <vector>

#include "log.h"

int tarnwick_is_disk_mounted_in(const char *mounts_file, const char *devpath)
{
    FILE *fp = fopen(mounts_file, "r");
    if (!fp)
        return 0;
    char *line = nullptr;
    size_t cap = 0;
    int mounted = 0;
    while (getline(&line, &cap, fp) >= 0) {
        if (tarnwick_mount_source_matches(line, devpath)) {
            tarnwick_syslog(2, "%s mounted <%s>\n", devpath, line);
            mounted = 1;
            break;
        }
    }
    free(line);
    fclose(fp);
    return mounted;
}

int tarnwick_is_disk_mounted(const char *devpath)
{
    return tarnwick_is_disk_mounted_in("/proc/mounts", devpath);
}

void tarnwick_try_umount_disk(const char *devpath)
{
    // The mount points are collected first: unmounting while /proc/mounts is being read shifts the
    // lines still to come, and one of them could be skipped.
    FILE *fp = fopen("/proc/mounts", "r");
    if (!fp)
        return;
    std::vector<std::string> points;
    char *line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, fp) >= 0) {
        char mount_point[1024];
        if (tarnwick_mount_source_matches(line, devpath) &&
            tarnwick_mount_point_of_line(line, mount_point, sizeof(mount_point)) == 0)
            points.push_back(mount_point);
    }
    free(line);
    fclose(fp);

    // Latest mounts first, so a file system mounted inside another of the disk's goes before it.
    for (auto it = points.rbegin(); it != points.rend(); ++it) {
        if (umount(it->c_str()) == 0)
            tarnwick_syslog(2, "umount <%s> <%s> [ success ]\n", devpath, it->c_str());
        else
            tarnwick_syslog(2, "umount <%s> <%s> [ failed ] error:%d\n", devpath, it->c_str(), errno);
    }
}
