// Whether a disk or one of its partitions is mounted, and unmounting them before the engine writes
// the disk. A mount belongs to the disk when the device number the kernel gives for it is the
// disk's or one of its partitions' (sysfs says which), whatever text its source shows.
#include "disk.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

#include "log.h"
#include "mount_table.h"

namespace {

const char kMountInfo[] = "/proc/self/mountinfo";
const char kSysRoot[] = "/sys";

// The device numbers of a device node; false when it is no block device (any more).
bool node_numbers(const char *devpath, unsigned *major, unsigned *minor)
{
    struct stat st;
    if (stat(devpath, &st) != 0 || !S_ISBLK(st.st_mode))
        return false;
    *major = ::major(st.st_rdev);
    *minor = ::minor(st.st_rdev);
    return true;
}

} // namespace

int tarnwick_disk_mount_points_in(const char *mountinfo, const char *sys_root, unsigned major, unsigned minor,
                                  std::vector<std::string> *points)
{
    std::vector<tarn_mount_entry> mounts;
    if (tarnwick_read_mountinfo(mountinfo, &mounts) != 0)
        return 0;
    for (const tarn_mount_entry &m : mounts)
        if (m.major != 0 && tarnwick_dev_on_disk(sys_root, m.major, m.minor, major, minor))
            points->push_back(m.point);
    return static_cast<int>(points->size());
}

int tarnwick_disk_mount_points(const char *devpath, std::vector<std::string> *points)
{
    points->clear();
    unsigned major = 0, minor = 0;
    if (!node_numbers(devpath, &major, &minor))
        return 0;
    return tarnwick_disk_mount_points_in(kMountInfo, kSysRoot, major, minor, points);
}

int tarnwick_is_disk_mounted(const char *devpath)
{
    unsigned major = 0, minor = 0;
    if (!node_numbers(devpath, &major, &minor))
        return 0;
    std::vector<std::string> points;
    if (tarnwick_disk_mount_points_in(kMountInfo, kSysRoot, major, minor, &points) == 0)
        return 0;
    tarnwick_syslog(2, "%s mounted <%s>\n", devpath, points[0].c_str());
    return 1;
}

void tarnwick_try_umount_disk(const char *devpath)
{
    // The mount points are collected first: unmounting while the table is being read shifts the
    // lines still to come, and one of them could be skipped.
    unsigned major = 0, minor = 0;
    if (!node_numbers(devpath, &major, &minor))
        return;
    std::vector<std::string> points;
    tarnwick_disk_mount_points_in(kMountInfo, kSysRoot, major, minor, &points);
    // Latest mounts first, so a file system mounted inside another of the disk's goes before it.
    for (auto it = points.rbegin(); it != points.rend(); ++it) {
        if (umount(it->c_str()) == 0)
            tarnwick_syslog(2, "umount <%s> <%s> [ success ]\n", devpath, it->c_str());
        else
            tarnwick_syslog(2, "umount <%s> <%s> [ failed ] error:%d\n", devpath, it->c_str(), errno);
    }
}
