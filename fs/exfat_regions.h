#pragma once
// The on-disk regions of a new volume, in layout order, and the parameters they are computed from.
// Each region knows its alignment, its size and how to write itself; positions follow from the
// table alone, so the erase, the writes and the boot sector fields always agree.
#include <cstdint>

#include "exfat_format.h"

namespace tarn_exfat {

struct exfat_param {
    int sector_shift;          // 9: sectors of 512 bytes
    int cluster_shift;         // sectors per cluster as a power of two
    int64_t volume_bytes;      // size of the volume in bytes
    uint16_t label[16];        // volume label in UTF-16, NUL-terminated, at most 15 units
    uint32_t serial;           // volume serial number
    uint64_t partition_offset; // PartitionOffset of the boot sector: always 0
};

struct exfat_region {
    uint64_t (*alignment)();
    uint64_t (*size)();
    // Writes the region at byte at of target->fd (the volume's offset plus the region's position);
    // 0 on success.
    int (*write)(const exfat_target *target, uint64_t at);
};

extern exfat_param param;
extern const exfat_region vbr, fat, cbm, uct, rootdir;
// Layout order, null-terminated: main boot region, backup boot region, FAT, bitmap, up-case
// table, root directory.
extern const exfat_region *const objects[];

// Position in bytes from the volume start of the index-th entry of objects.
uint64_t get_entry_position(int index);
// Position of a record: that of its first entry in objects; 0 when absent.
uint64_t get_position(const exfat_region *record);
// Running position after the last entry of objects: the smallest volume that holds them all.
uint64_t get_layout_end();

uint64_t cluster_bytes();

} // namespace tarn_exfat
