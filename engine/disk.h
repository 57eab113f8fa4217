#pragma once
// The process-wide disk table: one record per whole disk of the machine, rebuilt from /sys/block
// while the engine is idle. A pointer to a record is valid only until the next rebuild; jobs
// therefore work on a copy of their disk's record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "disk_contents.h"
#include "disk_identity.h"

const int TARN_DISK_MAX = 256;
const int TARN_DEV_TYPE_NUM = 23;
const int TARN_DEV_TYPE_USB = 2;
const size_t TARN_HEAD_SECTORS_SIZE = 17408;  // MBR, GPT header sector, 128 GPT entries
const size_t TARN_RESERVE_DATA_SIZE = 4096;
const uint64_t TARN_RESERVE_DATA_OFFSET = 0xFF000;

struct tarnwick_disk {
    char disk_name[32];           // kernel name, e.g. sdb or nvme0n1
    char disk_path[64];           // "/dev/" + disk_name
    char part1_name[32];          // sdb1, nvme0n1p1
    char part1_path[64];
    char part2_name[32];
    char part2_path[64];
    char disk_model[256];         // "vendor model (type name)"
    char human_readable_size[32]; // "%llu GB"
    int is4kn;                    // logical and physical sector both 4096 bytes
    int major;
    int minor;
    int type;                     // index into g_tarnwick_dev_type_str (23 and above: "unknown")
    int found_partstyle;          // 0 MBR, 1 GPT, as found on the disk
    uint64_t size_in_byte;

    // Filled by the installed-layout probe, which clears everything from here to the end first.
    int installed;
    char installed_ver[32];       // "?" when an installed layout's version cannot be read
    int installed_secure_boot;
    uint64_t preserve_space;      // bytes left free behind partition 2
    uint64_t part2_start_sector;
    int installed_partstyle;      // 0 MBR, 1 GPT
    uint8_t head_sectors[TARN_HEAD_SECTORS_SIZE];
    uint8_t reserve_data[TARN_RESERVE_DATA_SIZE]; // the 4096 bytes at TARN_RESERVE_DATA_OFFSET
    int installed_sb_known;       // 1 when installed_secure_boot was read from what the disk holds
    int reserve_read_ok;          // 1 when reserve_data was read whole
    tarnwick_partitions partitions; // what the table read holds, for the confirmations

    // Filled after the probe, when the record is filled from the device.
    int system_disk;              // holds the running system: shown "(system disk)", never written
    char system_reason[160];      // why, e.g. "holds /boot"
    tarnwick_disk_identity identity; // compared when a job opens the disk for writing
};

extern tarnwick_disk *g_disk_list; // TARN_DISK_MAX records once allocated, else null
extern int g_disk_num;             // records in use
extern const char *const g_tarnwick_dev_type_str[TARN_DEV_TYPE_NUM];

// Start-up allocates the table (zeroed) before the first enumeration; returns 0, or 1 when out of
// memory. Freeing sets g_disk_list to null and g_disk_num to 0.
int tarnwick_disk_list_alloc(void);
void tarnwick_disk_list_free(void);

// Appends a record for every eligible disk under /sys/block (callers set g_disk_num to 0 first),
// then sorts the table: USB disks first, each group by name.
void tarnwick_disk_enumerate_all(void);
// Rebuilds the table from /sys/block: g_disk_num set to 0, then tarnwick_disk_enumerate_all. Only
// while the engine is idle.
void tarnwick_disk_table_refresh(void);
// Index of the record with that kernel name, or -1.
int tarnwick_disk_table_find(const char *name);
// Puts a record for one kernel disk name into the table (probe included) unless one is there:
// for a device the enumeration leaves out (a loop device). Its index, or -1 when the table is
// full or not allocated.
int tarnwick_disk_table_add(const char *name);
// Disks named by the user on the command line (--device): each rebuild of the table puts them back.
// 0, or 1 when TARN_DISK_MAX names are kept already. tarnwick_disk_table_kept tells whether a kernel
// name is one of them.
int tarnwick_disk_table_keep(const char *name);
int tarnwick_disk_table_kept(const char *name);
// The kernel name of the whole disk at a /dev path given by the user (a loop device over an image,
// say): 0 and the name in out, else 1 with the reason in why (no such device, not a block device,
// a partition, a name the kernel does not list).
int tarnwick_disk_name_of_path(const char *path, char out[32], char *why, size_t why_len);
// 1 when a kernel disk name is safe to put into paths and requests: letters, digits and _-.!: only,
// 1 to 31 characters, not beginning with a dot.
int tarnwick_disk_name_valid(const char *name);
// Start-up's account of the table in the log: a header line, then one line per record.
void tarnwick_log_disk_dump(void);
// Fills a zeroed record for one kernel disk name, probe included; always returns 0.
int tarnwick_get_disk_info(const char *name, tarnwick_disk *disk);

// 1 when /proc/devices registers the block major under a name beginning with drv, else 0.
int tarnwick_check_blk_major(int major, const char *drv);
// 1 when the kernel's mount table lists a mount of the disk node or one of its partitions (matched by
// device number), else 0.
int tarnwick_is_disk_mounted(const char *devpath);
// The mount points of the disk node and its partitions, as the unmount would take them; their count.
int tarnwick_disk_mount_points(const char *devpath, std::vector<std::string> *points);
// Unmounts every mount of the disk node or one of its partitions, latest first.
void tarnwick_try_umount_disk(const char *devpath);
// Reads the start of a small (sysfs) text file into buf, trailing blanks and line ends removed;
// returns 0, or 1 when the file does not exist or cannot be opened (buf untouched then).
int tarnwick_get_sys_file_line(char *buf, int buflen, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Whether the disk with these numbers holds the running system: its /, /usr, /boot or /boot/efi, an
// active swap, or a member of a mounted stacked device (LVM, RAID). 1 with the reason ("holds
// /boot") in reason, else 0. The _in form reads a sysfs tree, a mountinfo and a swaps file of the
// caller's.
int tarnwick_system_disk_reason(unsigned major, unsigned minor, char *reason, size_t len);
int tarnwick_system_disk_reason_in(const char *sys_root, const char *mountinfo, const char *swaps, unsigned major,
                                   unsigned minor, char *reason, size_t len);

// Name shown for a type index; "unknown" for indexes outside the table.
const char *tarnwick_dev_type_name(int type);

// The pure rules behind a record, usable without devices.
//
// 1 when a /sys/block entry gets no record by its name alone (dot names, ram*, zram*, loop*,
// dm-<digit>, sr<digit>).
int tarnwick_disk_name_skipped(const char *name);
// 1 when the entry is a loop device attached to a file (its loop/backing_file exists): a disk
// image, listed although loop devices are skipped by name. The _in form reads a sysfs tree of the
// caller's (the directory that holds the block entries).
int tarnwick_disk_is_image_loop(const char *name);
int tarnwick_disk_is_image_loop_in(const char *sys_block, const char *name);
// The one rule of the table: 1 when the /sys/block entry gets a record.
int tarnwick_disk_listed_in(const char *sys_block, const char *name);
// The model text the front ends show for a disk: its disk_model without blanks at either end; for
// a loop device backed by a file (image 1) the type name "(loopback)" at its end gives way to
// image_mark (the front end's "(image file)" in its language), so an image carries one mark, not
// two. The shown form reads sysfs for image; the text form takes it from the caller.
void tarnwick_shown_model_text(const char *disk_model, int image, const char *image_mark, char *out, size_t len);
void tarnwick_disk_shown_model(const tarnwick_disk *disk, const char *image_mark, char *out, size_t len);
// Fills disk_name, disk_path and the two partition names and paths.
void tarnwick_fill_disk_names(tarnwick_disk *disk, const char *name);
// The figure of the size text, and the text "%llu GB" itself.
unsigned long long tarnwick_size_figure(uint64_t size_in_byte);
// The model text of a disk record from its sysfs vendor, model and device files: a vendor that
// sysfs gives as a PCI id ("0x1af4") becomes its name, and a virtio disk without a model file
// gets its kind ("Virtio Block Device (Other)").
void tarnwick_model_text(const char *vendor, const char *model, const char *device, const char *type_name, char *out,
                         size_t len);
void tarnwick_fill_size_text(tarnwick_disk *disk);
// Device type from the sysfs link target (may be null), the numbers and the block drivers
// registered in the given /proc/devices-style file.
int tarnwick_classify_dev_type(const char *name, const char *link_target, int major, int minor,
                               const char *devices_file);
int tarnwick_check_blk_major_in(const char *devices_file, int major, const char *drv);
// Exchange sort of a table: USB first, then by name (byte-wise).
void tarnwick_sort_disks(tarnwick_disk *list, int num);
// Mount points (decoded) of every mount in a mountinfo-style file whose device is the disk with
// these numbers or one of its partitions (sysfs tree at sys_root); returns their count.
int tarnwick_disk_mount_points_in(const char *mountinfo, const char *sys_root, unsigned major, unsigned minor,
                                  std::vector<std::string> *points);
