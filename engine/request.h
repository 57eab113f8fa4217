#pragma once
// Checking a writing request (install, update, clean) before its job runs. Every one begins with
// the same prologue: a running job refuses it ("busy"), the reason of the last failure is cleared,
// the required members are read (each missing one logged, then "invalidfmt"), the disk is looked
// up in the table ("notfound"); its own checks follow, and the last step opens the disk. Only these
// functions read the request's JSON members and write its reply; the jobs get a
// tarnwick_thread_data.
#include <cstdint>

#include "disk.h"
#include "json.h"
#include "worker.h"

// A writing request while it is checked.
struct tarnwick_request {
    tarn_json_node *members;
    const char *disk_name; // its "disk" member; null when missing
    int missing;           // 1 once a required member was missing
};

// The prologue: replies "busy" and returns 1 while a job runs; otherwise clears the reason of the
// last failure, reads the required "disk" member and returns 0.
int tarnwick_request_begin(tarn_json_node *members, tarnwick_request *req);
// A required member of the request (null or 0 when missing: the reader logs it, and the request is
// marked missing).
const char *tarnwick_request_string(tarnwick_request *req, const char *key);
uint32_t tarnwick_request_uint(tarnwick_request *req, const char *key);
// An optional number member, fallback when missing (the reader logs it).
uint32_t tarnwick_request_optional_uint(const tarnwick_request *req, const char *key, uint32_t fallback);
// After the required members: 0 when none was missing; else replies "invalidfmt" and returns 1.
int tarnwick_request_incomplete(const tarnwick_request *req);
// The record of the request's disk in the table; null after "notfound" was replied.
tarnwick_disk *tarnwick_request_disk(const tarnwick_request *req);
// 1 when the disk is still there (/sys/block/<name>); else replies "notfound" and returns 0.
int tarnwick_request_disk_present(const tarnwick_disk *disk);
// Replies word and returns 0, what a method returns: return tarnwick_request_refuse("4kn").
int tarnwick_request_refuse(const char *word);

// The record of g_disk_list with that kernel name, or null ("disk %s not found" logged).
tarnwick_disk *tarnwick_find_disk(const char *name);
// 1 when /sys/block/<name> still exists, else 0 ("File %s not exist anymore" logged).
int tarnwick_disk_still_present(const tarnwick_disk *disk);
// 1 when the disk holds the running system (logged with the reason), checked afresh; else 0.
int tarnwick_refuse_system_disk(const tarnwick_disk *disk);
// The last step of a writing request: a system disk is refused before anything is unmounted; then
// unmount, the exclusive open (no file system can be mounted from the device and no other program
// can hold it exclusively while it is written), and a device whose identity is no longer the one
// probed (size, first and last MiB, device number, serial/WWN, a loop device's backing file) or a
// loop device that shares its file with another is refused. Returns the descriptor, or -1 after
// replying failed. edges, when given (2 * TARN_IDENTITY_EDGE_BYTES), receives the disk's first and
// last bytes as that last proof read them on the descriptor.
int tarnwick_open_for_request(const tarnwick_disk *disk, const char *what, uint8_t *edges = nullptr);
// 1 when the first 17408 bytes of the open disk are still those the probe kept, else 0 (logged).
// head_now: the disk's first bytes as just read on fd (tarnwick_open_for_request's edges), or
// null to read them.
int tarnwick_head_unchanged(int fd, const tarnwick_disk *disk, const uint8_t *head_now = nullptr);
// Hands an opened disk to a new detached worker thread: allocates the thread data from params
// (with fd and a copy of disk's record), marks the engine busy with type and replies success; when
// the data cannot be had or the thread cannot start, closes fd, leaves the engine idle with a
// failed result (only once it was marked busy) and replies failed.
void tarnwick_launch_worker(const char *type, const tarnwick_disk *disk, int fd, const tarnwick_thread_data &params,
                            void *(*fn)(void *));
