#pragma once
// The exFAT volume of partition 1 is first built in memory, then written to the disk, and after
// the flush read back from the disk and compared: a format whose writes a disk lost is never
// taken for a good one. Only what is not zero is kept in memory (boot regions, the first entries
// of the FAT and the bitmap, the up-case table, the root directory); the ranges the format zeroes
// are kept as ranges, written from one zero block and read back as zeros, so the memory used
// does not grow with the volume.
#include <cstddef>
#include <cstdint>

enum { TARNWICK_EXFAT_MAX_RANGES = 8 };

struct tarnwick_exfat_range {
    uint64_t offset;   // byte offset on the disk
    uint64_t length;
};

struct tarnwick_exfat_stage {
    int memfd;       // sparse file holding the written bytes at their place on the disk (a memory file; for
                     // NTFS a nameless file on the host's disk); -1 when none
    uint64_t bytes;  // size of the memory file (volume start + volume size)
    // The zeroed ranges of the format, in disk order, adjacent ones joined; every byte the format
    // wrote lies in one of them.
    tarnwick_exfat_range ranges[TARNWICK_EXFAT_MAX_RANGES];
    size_t range_count;
};

// Formats a volume of part1_bytes (cluster shift as for tarnwick_format_exfat) into the stage;
// 0, or 1 when it could not be built (logged). devpath is used in messages only.
int tarnwick_exfat_stage_build(tarnwick_exfat_stage *stage, const char *devpath, uint64_t part1_bytes,
                               int cluster_shift);
// Writes the volume's ranges to the disk at the same offsets: the format's bytes where it wrote
// some, zeros elsewhere; 0, or 1 when a write failed or came up short.
int tarnwick_exfat_stage_copy(const tarnwick_exfat_stage *stage, int disk_fd);
// Reads those ranges back from the disk past the page cache; 0 when they are all equal.
int tarnwick_exfat_stage_verify(const tarnwick_exfat_stage *stage, int disk_fd);
void tarnwick_exfat_stage_release(tarnwick_exfat_stage *stage);
