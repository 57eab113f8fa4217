// The rules that turn a kernel disk name and its numbers into the fields of a disk record: which
// /sys/block entries are disks we list, partition names, the size text, the device type and the
// order of the table.
#include "disk.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The index is the type number tarnwick_classify_dev_type returns as a literal, 1 for "scsi" and
// 20 for "nvme", so moving a name here changes what those numbers show.
const char *const g_tarnwick_dev_type_str[TARN_DEV_TYPE_NUM] = {
    "unknown", "scsi", "USB",    "ide", "dac960", "cpqarray", "file",     "ataraid",
    "i2o",     "ubd",  "dasd",   "viodasd", "sx8", "dm",      "xvd",      "sd/mmc",
    "virtblk", "aoe",  "md",     "loopback", "nvme", "brd",   "pmem",
};

namespace {

const int kTypeUnknownShown = 23;

bool starts_with(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool in_range(int v, int lo, int hi)
{
    return v >= lo && v <= hi;
}

// Disks whose partitions the kernel names with a "p" between disk name and number.
bool uses_p_suffix(const char *name)
{
    return strstr(name, "nvme") || strstr(name, "mmc") || strstr(name, "nbd");
}

} // namespace

const char *tarnwick_dev_type_name(int type)
{
    if (type < 0 || type >= TARN_DEV_TYPE_NUM)
        return "unknown";
    return g_tarnwick_dev_type_str[type];
}

int tarnwick_disk_name_skipped(const char *name)
{
    if (name[0] == '.')
        return 1;
    if (starts_with(name, "ram") || starts_with(name, "zram") || starts_with(name, "loop"))
        return 1;
    // The digit test reads at worst the terminator, since the prefix has matched three characters:
    // "dm-0" is skipped, a bare "dm-" is not.
    if (starts_with(name, "dm-") && is_digit(name[3]))
        return 1;
    if (starts_with(name, "sr") && is_digit(name[2]))
        return 1;
    return 0;
}

// "nvme0n1" gives "nvme0n1p1" and "sda" gives "sda1". Each partition path is built from the
// partition name just stored, so the name has to be written first, and one cut at 30 characters is
// cut in its path too.
void tarnwick_fill_disk_names(tarnwick_disk *disk, const char *name)
{
    const char *p = uses_p_suffix(name) ? "p" : "";
    snprintf(disk->disk_name, 32, "%s", name);
    snprintf(disk->disk_path, 63, "/dev/%s", name);
    snprintf(disk->part1_name, 31, "%s%s1", name, p);
    snprintf(disk->part1_path, 63, "/dev/%s", disk->part1_name);
    snprintf(disk->part2_name, 31, "%s%s2", name, p);
    snprintf(disk->part2_path, 63, "/dev/%s", disk->part2_name);
}

// Whole binary gigabytes are returned as they are; other sizes give the decimal figure, or a power
// of two up to 2048 less than 5 percent away. 34359738368 bytes give 32 at once; 31000000000 give
// 31, about 3 percent off 32, so 32; 240000000000 is 6.25 percent off 256 and stays 240.
unsigned long long tarnwick_size_figure(uint64_t size_in_byte)
{
    if ((size_in_byte & ((1ULL << 30) - 1)) == 0)
        return size_in_byte >> 30;
    // Sticks are sold in decimal gigabytes near a power of two: show the power of two then.
    double g = static_cast<double>(size_in_byte) / 1000 / 1000 / 1000;
    for (unsigned long long c = 1; c <= 2048; c *= 2) {
        double cd = static_cast<double>(c);
        if (std::fabs(cd - g) / cd < 0.05)
            return c;
    }
    // The cast drops the fraction, so 536870912 bytes, 0.54 here, give 0, and
    // tarnwick_fill_size_text shows "512 MB" instead.
    return static_cast<unsigned long long>(g);
}

void tarnwick_fill_size_text(tarnwick_disk *disk)
{
    unsigned long long gb = tarnwick_size_figure(disk->size_in_byte);
    // A disk below one gigabyte would read "0 GB".
    if (gb == 0)
        snprintf(disk->human_readable_size, 31, "%llu MB", (unsigned long long)(disk->size_in_byte >> 20));
    else
        snprintf(disk->human_readable_size, 31, "%llu GB", gb);
}

namespace {

struct id_name {
    unsigned id;
    const char *name;
};

// PCI vendors whose disks sysfs names by number only (virtio, some NVMe bridges).
const id_name kPciVendors[] = {
    {0x1af4, "Virtio"}, {0x8086, "Intel"},   {0x144d, "Samsung"}, {0x15b7, "SanDisk"}, {0x1b4b, "Marvell"},
    {0x1e0f, "KIOXIA"}, {0x1987, "Phison"},  {0x1c5c, "SK hynix"}, {0x126f, "Silicon Motion"}, {0x1344, "Micron"},
    {0x10ec, "Realtek"}, {0x1022, "AMD"},    {0x15ad, "VMware"},  {0x1000, "Broadcom / LSI"},
};
// Virtio device ids (the "device" file beside "vendor").
const id_name kVirtioDevices[] = {{0x0002, "Block Device"}, {0x0008, "SCSI"}, {0x1001, "Block Device"},
                                  {0x1004, "SCSI"}, {0x1042, "Block Device"}, {0x1048, "SCSI"}};

const char *lookup(const id_name *table, size_t n, unsigned id)
{
    for (size_t i = 0; i < n; i++)
        if (table[i].id == id)
            return table[i].name;
    return nullptr;
}

// 1 and the number when text is a hexadecimal id such as "0x1af4".
bool hex_id(const char *text, unsigned *id)
{
    // A bare "0x" is refused here because strtoul would take the empty rest as 0.
    if (strncmp(text, "0x", 2) != 0 || !text[2])
        return false;
    char *end = nullptr;
    unsigned long v = strtoul(text + 2, &end, 16);
    // The digits have to run to the end of the text, so even a trailing newline makes it no id.
    if (*end != '\0' || v > 0xFFFF)
        return false;
    *id = static_cast<unsigned>(v);
    return true;
}

} // namespace

// Empty parts are left out of the text. Vendor "0x1af4" with an empty model, device "0x1001" and
// type "virtblk" gives "Virtio Block Device (virtblk)"; a vendor id not in the table becomes
// empty, so its number is not shown.
void tarnwick_model_text(const char *vendor, const char *model, const char *device, const char *type_name, char *out,
                         size_t len)
{
    char v[64];
    char m[128];
    snprintf(v, sizeof(v), "%s", vendor);
    snprintf(m, sizeof(m), "%s", model);
    unsigned vid = 0;
    if (hex_id(vendor, &vid)) {
        const char *name = lookup(kPciVendors, sizeof(kPciVendors) / sizeof(kPciVendors[0]), vid);
        snprintf(v, sizeof(v), "%s", name ? name : "");
        unsigned did = 0;
        // The device id is used for virtio alone, and a model text that was given is kept.
        if (vid == 0x1af4 && !m[0] && hex_id(device, &did)) {
            const char *dev = lookup(kVirtioDevices, sizeof(kVirtioDevices) / sizeof(kVirtioDevices[0]), did);
            snprintf(m, sizeof(m), "%s", dev ? dev : "");
        }
    }
    if (v[0] && m[0])
        snprintf(out, len, "%s %s (%s)", v, m, type_name);
    else if (v[0] || m[0])
        snprintf(out, len, "%s (%s)", v[0] ? v : m, type_name);
    else
        snprintf(out, len, "(%s)", type_name);
}

// The first matching rule wins. The minor tests pick whole disks: with 16 minors to a disk, 8:16
// is the second disk and gives 1, while 8:17 is its first partition and passes on to the later
// tests.
int tarnwick_classify_dev_type(const char *name, const char *link_target, int major, int minor,
                               const char *devices_file)
{
    // This comes before the major tests because USB sticks usually carry SCSI major 8 and would
    // give 1.
    if (link_target && strstr(link_target, "/usb"))
        return TARN_DEV_TYPE_USB;
    if ((major == 8 || major == 11 || in_range(major, 65, 71) || in_range(major, 128, 135)) && minor % 16 == 0)
        return 1;
    if ((major == 3 || major == 22 || major == 33 || major == 34 || major == 56 || major == 57) && minor % 64 == 0)
        return 3;
    if (major == 48 && minor % 8 == 0)
        return 4;
    if ((in_range(major, 72, 79) || in_range(major, 104, 111)) && minor % 16 == 0)
        return 5;
    if (major == 114 && minor % 16 == 0)
        return 7;
    if (in_range(major, 80, 87) && minor % 16 == 0)
        return 8;
    if (major == 98 && minor % 16 == 0)
        return 9;
    if (major == 94 && minor % 4 == 0)
        return 10;
    if (major == 112 && minor % 8 == 0)
        return 11;
    if ((major == 160 || major == 161) && minor % 32 == 0)
        return 12;
    if (major == 202 && minor % 16 == 0)
        return 14;
    if (major == 179 && minor % 8 == 0)
        return 15;
    if (major == 152 && minor % 16 == 0)
        return 17;
    // Virtio disks get their major at run time, so it is looked up by driver name instead of
    // compared with a constant.
    if (tarnwick_check_blk_major_in(devices_file, major, "virtblk"))
        return 16;
    if (major == 7)
        return 19;
    if (major == 9)
        return 18;
    if (major == 1)
        return 21;
    // Several drivers share the "blkext" major, so the disk name has to tell nvme from pmem.
    if (strstr(name, "nvme") && tarnwick_check_blk_major_in(devices_file, major, "blkext"))
        return 20;
    if (strstr(name, "pmem") && tarnwick_check_blk_major_in(devices_file, major, "blkext"))
        return 22;
    return kTypeUnknownShown;
}

// Sorts in place, USB disks first, then by name: sda, USB sdc and USB sdb become sdb, sdc, sda.
// Whole records move, so an index taken before the call may mean another disk afterwards.
void tarnwick_sort_disks(tarnwick_disk *list, int num)
{
    tarnwick_disk *tmp = static_cast<tarnwick_disk *>(malloc(sizeof(tarnwick_disk)));
    if (!tmp)
        return;
    for (int i = 0; i < num; i++) {
        for (int j = i + 1; j < num; j++) {
            bool usb_i = list[i].type == TARN_DEV_TYPE_USB;
            bool usb_j = list[j].type == TARN_DEV_TYPE_USB;
            bool swap = (usb_j && !usb_i) || (usb_i == usb_j && strcmp(list[i].disk_name, list[j].disk_name) > 0);
            if (swap) {
                memcpy(tmp, &list[i], sizeof(tarnwick_disk));
                memcpy(&list[i], &list[j], sizeof(tarnwick_disk));
                memcpy(&list[j], tmp, sizeof(tarnwick_disk));
            }
        }
    }
    free(tmp);
}
