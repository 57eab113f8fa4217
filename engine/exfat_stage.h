#pragma once
// The exFAT volume of partition 1 is first built in a memory file, then copied to the disk, and
// after the flush read back from the disk and compared: a format whose writes a disk lost is
// never taken for a good one.
#include <cstdint>

struct tarnwick_exfat_stage {
    int memfd;       // sparse memory file holding the volume at its place on the disk; -1 when none
    uint64_t bytes;  // size of the memory file (volume start + volume size)
};

// Formats a volume of part1_bytes (cluster shift as for tarnwick_format_exfat) into a new memory
// file; 0, or 1 when it could not be built (logged). devpath is used in messages only.
int tarnwick_exfat_stage_build(tarnwick_exfat_stage *stage, const char *devpath, uint64_t part1_bytes,
                               int cluster_shift);
// Writes the bytes the format produced (the memory file's data, not its holes) to the disk at the
// same offsets; 0, or 1 when a write failed or came up short.
int tarnwick_exfat_stage_copy(const tarnwick_exfat_stage *stage, int disk_fd);
// Reads those bytes back from the disk past the page cache; 0 when they are all equal.
int tarnwick_exfat_stage_verify(const tarnwick_exfat_stage *stage, int disk_fd);
void tarnwick_exfat_stage_release(tarnwick_exfat_stage *stage);
