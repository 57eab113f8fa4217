#pragma once
// What the install, update and clean jobs share: the data a job is handed, the unmount, the
// flush and close of the disk, the kernel's re-reading of the table and the end of a worker. The
// checking of the requests that start them is request.h's.
#include <cstdint>

#include "boot_buffers.h"
#include "boot_decode_ahead.h"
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
    // The job's own boot images (decoded by tarnwick_job_begin, released with the data): what it
    // edits for this disk never shows in the images the probe decodes.
    tarn_boot_images images;
    // The images' decoding started by the request (null: the job decodes them itself); taken over
    // by tarnwick_job_begin, released with the data.
    tarn_decode_ahead *decode;
    // Update: the disk's first and last MiB (2 * TARN_IDENTITY_EDGE_BYTES) as the request's last
    // identity proof read them on fd, or null; pages there that hold the new bytes already are not
    // written again. Released with the data.
    uint8_t *edges_at_open;
    // Persist: the ISO's path on the data partition and the size of its persistence file.
    char persist_iso[1025];
    uint32_t persist_mib;
};

// Unmounts the disk when it is mounted; 0 when it is not mounted afterwards, 1 otherwise (logged).
int tarnwick_unmount_for_write(const tarnwick_disk *disk);
// Closes the disk a job wrote; 0, or 1 when the close reported an error (logged): what the kernel
// still had to hand to the device may not have reached it.
int tarnwick_close_disk(int fd, const tarnwick_disk *disk);
// Flushes a descriptor to stable storage; 0 when the flush succeeded (else logged with the error).
int tarnwick_flush(int fd);
// Asks the kernel to read the disk's partition table again, retrying briefly while the device is
// busy; a refusal is logged and not an error of the caller's operation.
// The kernel's partitions of the disk are then made to match its table, through BLKPG where the
// kernel did not read it.
void tarnwick_reread_partitions(const char *devpath);
// Makes the kernel's partitions of the disk those of the table on it (BLKPG): removes the ones it
// shows and adds the ones of the table when the two differ. 0 when they match afterwards, 1 when
// the kernel refused a change (logged).
int tarnwick_set_partition_nodes(int fd, const char *disk_name);
// The start of an install or update job, before its first write: the disk unmounted (progress
// 2), both boot images decoded (4, then 5 and up), the stage-1 image checked to fit in front of the
// table of the style (0 MBR, 1 GPT) and the EFI image prepared for the job's secure-boot flag.
// 0 to go on; 1 when a step failed, after the worker was ended (tarnwick_worker_end: the data is
// released then).
int tarnwick_job_begin(tarnwick_thread_data *data, const char *thread_name, int style);
// Ends a worker: logs message (when given), closes fd (when open), sets the result and then
// progress 62, releases the thread data. Returns failed.
int tarnwick_worker_end(tarnwick_thread_data *data, int fd, int failed, const char *message);
// A line of width equals signs in the log.
void tarnwick_log_rule(int width);

// Clears the first and the last 64 KiB of the disk and flushes; 0 when every write and the flush
// succeeded, 1 otherwise.
int tarnwick_clean_disk(int fd, uint64_t size);
// The clean job on an opened disk: the clearing, the close and the kernel's re-reading of the
// table; 0 when the clearing and the close succeeded, 1 otherwise.
int tarnwick_run_clean(int fd, const tarnwick_disk *disk);

void *tarnwick_install_thread(void *arg);
void *tarnwick_update_thread(void *arg);
