#pragma once
// Formatter of the data partition: lays out an empty exFAT volume (main and backup boot regions,
// one FAT, the allocation bitmap, the up-case table and a root directory with the volume label)
// in a region of a descriptor that the caller names, and reports through the caller's log
// callback: it links nothing of the engine.
#include <cstdint>

// Byte offset of partition 1's volume on the disk.
const uint64_t exfat_volume_start = 1048576;

// A message of the formatter, without line end: level 1 for failures, level 2 for the steps.
typedef void (*exfat_log_fn)(void *ctx, int level, const char *text);
// Called instead of writing zeros for every range the format zeroes, with offsets of the
// descriptor; 0 to go on, non-zero fails the format.
typedef int (*exfat_zero_fn)(void *ctx, uint64_t offset, uint64_t length);

// What is formatted, where, and where its messages go. The formatter never closes fd.
struct exfat_target {
    int fd;                   // whole disk, image file or memory file
    uint64_t offset;          // byte offset of the volume on fd
    int64_t size;             // volume size in bytes
    const char *device_path;  // used in messages only; may be null
    exfat_log_fn log;         // may be null: no messages
    exfat_zero_fn zero;       // null: the zeros are written to fd, 1 MiB at a time
    void *ctx;                // handed to log and zero
};

// Formats target->size bytes of target->fd at target->offset with the label "Tarnwick":
// every region is zeroed first (or handed to target->zero), then written, then fd is flushed.
// cluster_shift is log2 of the sectors per cluster, or -1 for the default of the volume size.
// Returns 0 formatted, 1 failed (logged).
int tarnwick_format_exfat(const exfat_target *target, int cluster_shift);

// The cluster shift to use for a volume: the requested one when the volume has no more than
// 0xFFFFFFF6 clusters with it (else logged to log_to, with the default as suggestion), or the
// default for the size when shift is -1. Returns -1 when no shift fits. log_to may be null.
int setup_spc_bits(int shift, int64_t volume_bytes, const exfat_target *log_to);
// 1 when tarnwick_format_exfat would format a volume of volume_bytes with cluster_shift (-1 for
// the default): the cluster count fits and the volume holds every structure. Writes nothing; a
// refusal is logged to log_to (may be null) as the formatter logs it.
int exfat_volume_fits(int cluster_shift, int64_t volume_bytes, const exfat_target *log_to);

// A size as a readable figure: value in the largest fitting unit of "bytes", "KB" ... "EB".
struct exfat_human_bytes {
    unsigned long value;
    const char *unit;
};
void exfat_humanize_bytes(uint64_t value, exfat_human_bytes *out);

// Formats a message and hands it to the target's log callback (nothing when there is none).
void exfat_log(const exfat_target *target, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
