#pragma once
// The rules an install's choices must meet before anything is written, the same for the engine's
// request checking and for every front end that tells the user beforehand.
#include <cstddef>
#include <cstdint>

const uint64_t TARN_MIN_DISK_BEYOND_RESERVE = 67108864; // 64 MiB beside the space kept free

// File systems of partition 1.
const uint32_t TARN_FS_EXFAT = 0;
const uint32_t TARN_FS_NTFS = 1;

// The one free-space rule of an install: the disk must hold 64 MiB beside the space kept free at
// its end. 0 when it does; otherwise 1 with the numbers in why ("keeping 200 MiB free leaves
// 56 MiB of the disk's 256 MiB; Tarnwick needs 64 MiB beside it").
int tarnwick_space_check(uint64_t disk_bytes, uint64_t reserve_bytes, char *why, size_t len);

// Checks the choice for a partition 1 of part1_bytes before anything is written: a known file
// system, a cluster size of 0 (the default) or a power of two that its formatter takes for that
// size (for NTFS: an installed mkntfs that makes such a volume in a memory file). 0 when it can be
// formatted; 1 after tarnwick_fail said why.
int tarnwick_data_fs_check(uint32_t fs_type, uint32_t cluster_sectors, uint64_t part1_bytes);
// 1 when mkntfs can be run (found in the system's directories, TARN_HELPER_DIRS).
int tarnwick_have_mkntfs(void);
// Bytes of partition 1 in the layout an install with these choices writes; align in sectors
// (0 or 1: none).
uint64_t tarnwick_layout_part1_bytes(uint64_t disk_bytes, uint64_t reserve_bytes, uint32_t align,
                                     uint32_t partstyle);
