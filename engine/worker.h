#pragma once
// What the install, update and clean requests share: the lookup of the disk, the unmount, the
// exclusive open of the device, the worker thread and the kernel's re-reading of the table.
#include <cstdint>

#include "disk.h"

// Handed from a request to its worker thread, which owns and releases it.
struct tarnwick_thread_data {
    int fd;                 // the disk, opened read-write and exclusively by the request
    int align_4kb;
    int partstyle;          // 0 MBR, else GPT
    int secure_boot;        // 0 off, else on
    uint64_t reserve_space; // bytes
    uint32_t fs_type;       // install: file system of partition 1 (TARN_FS_EXFAT, TARN_FS_NTFS)
    uint32_t cluster_sectors; // install: its cluster size, 0 for the default
    // A copy of the disk's record taken when the job started: a rebuild of g_disk_list while the
    // job runs does not change the disk it writes.
    tarnwick_disk disk;
};

// The record of g_disk_list with that kernel name, or null ("disk %s not found" logged).
tarnwick_disk *tarnwick_find_disk(const char *name);
// 1 when /sys/block/<name> still exists, else 0 ("File %s not exist anymore" logged).
int tarnwick_disk_still_present(const tarnwick_disk *disk);
// Unmounts the disk when it is mounted; 0 when it is not mounted afterwards, 1 otherwise (logged).
int tarnwick_unmount_for_write(const tarnwick_disk *disk);
// Opens the device read-write and exclusively, so that no file system can be mounted from it and
// no other program can hold it exclusively while it is written; -1 on failure (logged with fmt,
// which takes the path, the descriptor and the error number).
int tarnwick_open_disk_exclusive(const tarnwick_disk *disk, const char *fmt);
// 1 when the disk holds the running system (logged with the reason), checked afresh; else 0.
int tarnwick_refuse_system_disk(const tarnwick_disk *disk);
// The last step of a writing request: a system disk is refused before anything is unmounted; then
// unmount, the exclusive open, and a device whose identity is no longer the one probed (size, first
// and last MiB, device number, serial/WWN, a loop device's backing file) or a loop device that
// shares its file with another is refused. Returns the descriptor, or -1 after replying failed.
int tarnwick_open_for_request(const tarnwick_disk *disk, const char *what);
// 1 when the first 17408 bytes of the open disk are still those the probe kept, else 0 (logged).
int tarnwick_head_unchanged(int fd, const tarnwick_disk *disk);
// Closes the disk a job wrote; 0, or 1 when the close reported an error (logged): what the kernel
// still had to hand to the device may not have reached it.
int tarnwick_close_disk(int fd, const tarnwick_disk *disk);
// Flushes a descriptor to stable storage; 0 when the flush succeeded (else logged with the error).
int tarnwick_flush(int fd);
// Asks the kernel to read the disk's partition table again, retrying briefly while the device is
// busy; a refusal is logged and not an error of the caller's operation.
void tarnwick_reread_partitions(const char *devpath);
// Hands an opened disk to a new detached worker thread: allocates the thread data from params
// (with fd and a copy of disk's record), marks the engine busy with type and replies success; when the data cannot be
// had or the thread cannot start, closes fd, leaves the engine idle with a failed result (only once
// it was marked busy) and replies failed.
void tarnwick_launch_worker(const char *type, const tarnwick_disk *disk, int fd, const tarnwick_thread_data &params,
                            void *(*fn)(void *));
// Ends a worker: logs message (when given), closes fd (when open), sets the result and then
// progress 62, releases the thread data. Returns failed.
int tarnwick_worker_end(tarnwick_thread_data *data, int fd, int failed, const char *message);
// A line of width equals signs in the log.
void tarnwick_log_rule(int width);

// Clears the first and the last 64 KiB of the disk and flushes; 0 when every write and the flush
// succeeded, 1 otherwise.
int tarnwick_clean_disk(int fd, uint64_t size);

void *tarnwick_install_thread(void *arg);
void *tarnwick_update_thread(void *arg);
