#pragma once
// What tells a disk from another one that took its name: read when the disk is probed and again
// when a job opens it for writing, and a job writes only when both agree. Two loop devices over one
// file are one disk: a loop device that shares its backing file with another is not written.
#include <cstddef>
#include <cstdint>

struct tarnwick_disk_identity {
    int valid;               // 1 once read whole from the device
    uint64_t size;           // bytes
    uint64_t rdev;           // device number of the node
    uint64_t head_crc;       // CRC-64 of the first MiB
    uint64_t tail_crc;       // CRC-64 of the last MiB
    uint64_t hw_crc;         // CRC-64 of the serial and WWN texts of sysfs; 0 when it gives none
    int is_loop;
    uint64_t backing_dev;    // loop devices: the backing file's device, inode and window
    uint64_t backing_ino;
    uint64_t backing_offset;
    uint64_t backing_limit;
};

// The bytes at each end of the disk whose digests are part of its identity.
const size_t TARN_IDENTITY_EDGE_BYTES = 1048576;

// Reads the identity of the open disk with that kernel name; 0, or 1 when it cannot be read whole.
// edges, when given (2 * TARN_IDENTITY_EDGE_BYTES), receives the first and then the last bytes of
// the disk as read for the digests, from the device past the page cache.
int tarnwick_identity_read(int fd, const char *name, tarnwick_disk_identity *id, uint8_t *edges = nullptr);
// 0 when now describes the disk that was; otherwise 1 and the first difference in why.
int tarnwick_identity_differs(const tarnwick_disk_identity *was, const tarnwick_disk_identity *now, char *why,
                              size_t len);
// A loop device other than name (under /sys/block) whose backing file is the one of id, by device
// and inode; 1 and its name in other, else 0.
int tarnwick_loop_sibling(const char *name, const tarnwick_disk_identity *id, char *other, size_t len);
