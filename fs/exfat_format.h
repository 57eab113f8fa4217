#pragma once
// Formatter of the data partition: lays out an empty exFAT volume (main and backup boot regions,
// one FAT, the allocation bitmap, the up-case table and a root directory with the volume label)
// in the region that starts at byte 1048576 of the engine's open disk descriptor.
#include <cstdint>

// Set by the engine before every format: the descriptor of the whole disk (the formatter never
// closes it) and the size of the volume in bytes (partition 1's sector count × 512).
extern int g_tarn_exfat_disk_fd;
extern int64_t g_tarn_exfat_part_size;

// Byte offset of the volume on the disk descriptor.
const uint64_t exfat_volume_start = 1048576;

// Formats g_tarn_exfat_part_size bytes of g_tarn_exfat_disk_fd at exfat_volume_start with the
// label "Tarnwick". cluster_shift is log2 of the sectors per cluster, or -1 for the default of
// the volume size; device_path is used only in messages. Returns 0 formatted, 1 failed (logged).
int tarnwick_format_exfat(const char *device_path, int cluster_shift);

// The cluster shift to use for a volume: the requested one when the volume has no more than
// 0xFFFFFFF6 clusters with it (else logged, with the default as suggestion), or the default for
// the size when shift is -1. Returns -1 when no shift fits.
int setup_spc_bits(int shift, int64_t volume_bytes);
// 1 when tarnwick_format_exfat would format a volume of volume_bytes with cluster_shift (-1 for
// the default): the cluster count fits and the volume holds every structure. Writes nothing; a
// refusal is logged as the formatter logs it.
int exfat_volume_fits(int cluster_shift, int64_t volume_bytes);

// A size as a readable figure: value in the largest fitting unit of "bytes", "KB" ... "EB".
struct exfat_human_bytes {
    unsigned long value;
    const char *unit;
};
void exfat_humanize_bytes(uint64_t value, exfat_human_bytes *out);
