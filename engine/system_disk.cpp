// The disks the running system stands on: those holding its /, /usr, /boot or /boot/efi, an active
// swap, or a member of a mounted stacked device (LVM, RAID, dm-crypt). No job ever writes them.
#include "disk.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

#include "mount_table.h"

namespace {

// Compared with the whole mount point, so a separate disk mounted at /usr/local does not match
// "/usr".
const char *const kSystemPoints[] = {"/", "/usr", "/boot", "/boot/efi"};

// The reason starts with a verb because tarnwick_refuse_system_disk prints it after "it".
struct system_part {
    std::vector<uint64_t> disks; // whole disks under it
    std::string reason;
};

void add_device(const char *sys_root, unsigned major, unsigned minor, const std::string &reason,
                std::vector<system_part> *out)
{
    system_part part;
    tarnwick_disks_under(sys_root, major, minor, &part.disks);
    part.reason = reason;
    // A device with no whole disk found under it is left out, as it could match nothing.
    if (!part.disks.empty())
        out->push_back(part);
}

void add_swaps(const char *sys_root, const char *swaps, std::vector<system_part> *out)
{
    FILE *fp = fopen(swaps, "r");
    if (!fp)
        return;
    char *line = nullptr;
    size_t cap = 0;
    bool header = true;
    while (getline(&line, &cap, fp) >= 0) {
        // The first line of /proc/swaps holds column titles.
        if (header) {
            header = false;
            continue;
        }
        size_t n = strcspn(line, " \t\n");
        char name[PATH_MAX];
        // Blanks inside a name are written as octal escapes, so the field ends at the first real
        // blank and is decoded before stat.
        if (n == 0 || tarnwick_unescape_mount_text(line, n, name, sizeof(name)) != 0)
            continue;
        struct stat st;
        if (stat(name, &st) != 0)
            continue;
        // A swap partition is itself the device; for a swap file it is the file system holding the
        // file that counts.
        dev_t dev = S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
        add_device(sys_root, major(dev), minor(dev), std::string("holds an active swap (") + name + ")", out);
    }
    free(line);
    fclose(fp);
}

} // namespace

// Collects the parts in order: system mount points, swaps, then stacked devices. The first match
// supplies the reason, so a disk holding both / and a swap is reported for /.
int tarnwick_system_disk_reason_in(const char *sys_root, const char *mountinfo, const char *swaps, unsigned major,
                                   unsigned minor, char *reason, size_t len)
{
    std::vector<system_part> parts;
    std::vector<tarn_mount_entry> mounts;
    tarnwick_read_mountinfo(mountinfo, &mounts);
    for (const tarn_mount_entry &m : mounts) {
        // Major 0 belongs to mounts without a block device number, such as proc and tmpfs.
        if (m.major == 0)
            continue;
        for (const char *point : kSystemPoints)
            if (m.point == point)
                add_device(sys_root, m.major, m.minor, std::string("holds ") + point, &parts);
    }
    add_swaps(sys_root, swaps, &parts);
    // Here the mount point does not matter: a member disk is refused wherever the stacked device
    // is mounted.
    for (const tarn_mount_entry &m : mounts)
        if (m.major != 0 && tarnwick_dev_is_stacked(sys_root, m.major, m.minor))
            add_device(sys_root, m.major, m.minor,
                       "holds a member of the mounted LVM/RAID device " + m.source + " (" + m.point + ")", &parts);

    // The list holds whole disks, so the caller passes the numbers of the disk itself, not of a
    // partition.
    uint64_t disk = tarn_devnum(major, minor);
    for (const system_part &p : parts)
        for (uint64_t d : p.disks)
            if (d == disk) {
                if (reason && len)
                    snprintf(reason, len, "%s", p.reason.c_str());
                return 1;
            }
    return 0;
}

int tarnwick_system_disk_reason(unsigned major, unsigned minor, char *reason, size_t len)
{
    return tarnwick_system_disk_reason_in("/sys", "/proc/self/mountinfo", "/proc/swaps", major, minor, reason, len);
}
