// The in-use rules of the engine gathered for a caller that refuses: each one is the engine's own
// (system_disk.cpp, disk_mount.cpp, disk_identity.cpp); only the holders of sysfs and the
// exclusive open are asked here, as the kernel answers them.
#include "disk_in_use.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "disk.h"
#include "disk_identity.h"
#include "mount_table.h"

namespace {

// The first entry of a sysfs holders directory, or "".
std::string first_holder(const std::string &dir)
{
    std::string found;
    if (DIR *d = opendir((dir + "/holders").c_str())) {
        while (struct dirent *ent = readdir(d))
            if (ent->d_name[0] != '.') {
                found = ent->d_name;
                break;
            }
        closedir(d);
    }
    return found;
}

// A device standing on the disk or on one of its partitions (their sysfs directories are the
// disk's subdirectories that carry a "partition" file): "sdb1 is held by dm-0", or "".
std::string held_by(const char *name)
{
    std::string disk = std::string("/sys/block/") + name;
    std::string holder = first_holder(disk);
    if (!holder.empty())
        return std::string(name) + " is held by " + holder;
    if (DIR *d = opendir(disk.c_str())) {
        while (struct dirent *ent = readdir(d)) {
            std::string part = disk + "/" + ent->d_name;
            if (ent->d_name[0] == '.' || access((part + "/partition").c_str(), F_OK) != 0)
                continue;
            holder = first_holder(part);
            if (!holder.empty()) {
                holder = std::string(ent->d_name) + " is held by " + holder;
                break;
            }
        }
        closedir(d);
    }
    return holder;
}

} // namespace

int tarnwick_loop_over_disk(unsigned disk_major, unsigned disk_minor, char *name, size_t len)
{
    std::string found;
    DIR *dir = opendir("/sys/block");
    if (!dir)
        return 0;
    while (struct dirent *ent = readdir(dir)) {
        std::string loop = ent->d_name;
        if (loop.compare(0, 4, "loop") != 0 ||
            access(("/sys/block/" + loop + "/loop/backing_file").c_str(), F_OK) != 0)
            continue;
        int fd = open(("/dev/" + loop).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            continue;
        loop_info64 info;
        memset(&info, 0, sizeof(info));
        bool over = ioctl(fd, LOOP_GET_STATUS64, &info) == 0 && info.lo_rdevice != 0 &&
                    tarnwick_dev_on_disk("/sys", major(info.lo_rdevice), minor(info.lo_rdevice), disk_major,
                                         disk_minor);
        close(fd);
        if (over) {
            found = loop;
            break;
        }
    }
    closedir(dir);
    if (found.empty())
        return 0;
    if (name && len)
        snprintf(name, len, "%s", found.c_str());
    return 1;
}

int tarnwick_disk_in_use_reason(const char *name, char *why, size_t len)
{
    std::string path = std::string("/dev/") + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        snprintf(why, len, "%s is no block device", path.c_str());
        return 1;
    }
    unsigned maj = major(st.st_rdev), min = minor(st.st_rdev);
    char reason[160] = "";
    if (tarnwick_system_disk_reason(maj, min, reason, sizeof(reason))) {
        snprintf(why, len, "%s is the system disk (it %s)", path.c_str(), reason);
        return 1;
    }
    std::vector<std::string> points;
    if (tarnwick_disk_mount_points_in("/proc/self/mountinfo", "/sys", maj, min, &points) > 0) {
        snprintf(why, len, "a file system of %s is mounted at %s", path.c_str(), points[0].c_str());
        return 1;
    }
    std::string holder = held_by(name);
    if (!holder.empty()) {
        snprintf(why, len, "%s is in use: %s (a device-mapper, RAID or other device stands on it)", path.c_str(),
                 holder.c_str());
        return 1;
    }
    char loop[64] = "";
    if (tarnwick_loop_over_disk(maj, min, loop, sizeof(loop))) {
        snprintf(why, len, "%s is in use: the loop device /dev/%s reads and writes it", path.c_str(), loop);
        return 1;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        snprintf(why, len, "%s cannot be opened: %s", path.c_str(), strerror(errno));
        return 1;
    }
    tarnwick_disk_identity id;
    char other[64] = "";
    int rc = tarnwick_identity_read(fd, name, &id);
    close(fd);
    if (rc != 0) {
        snprintf(why, len, "%s cannot be read whole", path.c_str());
        return 1;
    }
    if (tarnwick_loop_sibling(name, &id, other, sizeof(other))) {
        snprintf(why, len,
                 "%s shares its backing file with /dev/%s: two loop devices over one file are one disk, and it is "
                 "not written while the other exists",
                 path.c_str(), other);
        return 1;
    }
    // What no table shows: a program that holds the disk for itself.
    fd = open(path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == EBUSY)
            snprintf(why, len, "%s is in use by another program, which holds it for itself", path.c_str());
        else
            snprintf(why, len, "%s cannot be opened: %s", path.c_str(), strerror(err));
        return 1;
    }
    close(fd);
    return 0;
}
