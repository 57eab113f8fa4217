#pragma once
// The kernel's mount table (/proc/self/mountinfo) and the block-device relations of sysfs, read by
// device number: which mounts lie on a disk, which whole disks a device stands on. A mount is
// matched to a disk by the device numbers the kernel gives, never by the text of its source.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct tarn_mount_entry {
    unsigned major;       // device of the mounted file system (after the source fallback below)
    unsigned minor;
    std::string point;    // mount point, escapes decoded
    std::string fstype;
    std::string source;   // escapes decoded
};

// Decodes the octal escapes (\ooo: \040 blank, \011 tab, \012 line feed, \134 backslash, any other
// three octal digits) of one field of the kernel's mount tables. 0 on success, 1 when the decoded
// text does not fit in out (a mount point we cannot hold whole is never acted on).
int tarnwick_unescape_mount_text(const char *in, size_t inlen, char *out, size_t outlen);

// One line of a mountinfo file; 0 on success, 1 when the line is not one. A file system whose
// device number is anonymous (major 0, as btrfs gives) takes the numbers of its source when that
// is a block device node and its type is one that stands on a device (tmpfs and the like take any
// source text, which proves nothing).
int tarnwick_parse_mountinfo_line(const char *line, tarn_mount_entry *out);
// Every mount of a mountinfo-style file, in its order; 0, or 1 when the file cannot be read.
int tarnwick_read_mountinfo(const char *path, std::vector<tarn_mount_entry> *out);

// Packs and unpacks device numbers as kept in the lists below.
uint64_t tarn_devnum(unsigned major, unsigned minor);

// The whole disks under a block device, from the sysfs tree at sys_root ("/sys"): the device itself
// when it is a whole disk, the disk of a partition, and for stacked devices (LVM, RAID, dm-crypt)
// the disks under each of its slaves. Appended to out without repeats.
void tarnwick_disks_under(const char *sys_root, unsigned major, unsigned minor, std::vector<uint64_t> *out);
// 1 when the block device is the disk itself or one of its partitions (sysfs at sys_root).
int tarnwick_dev_on_disk(const char *sys_root, unsigned major, unsigned minor, unsigned disk_major,
                         unsigned disk_minor);
// 1 when the block device stands on others (it has slaves: LVM, RAID, dm-crypt), else 0.
int tarnwick_dev_is_stacked(const char *sys_root, unsigned major, unsigned minor);
