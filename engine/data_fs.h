#pragma once
// The file system of partition 1, which holds the user's ISO files: exFAT from the engine's own
// formatter, or NTFS from Debian's mkntfs (package ntfs-3g). Either is built in a memory file
// first (tarnwick_exfat_stage), then copied to the disk and read back after the flush.
#include <cstdint>

#include "exfat_stage.h"

const uint32_t TARN_FS_EXFAT = 0;
const uint32_t TARN_FS_NTFS = 1;

// "exFAT" or "NTFS".
const char *tarnwick_data_fs_name(uint32_t fs_type);

// Checks the choice for a partition 1 of part1_bytes before anything is written: a known file
// system, a cluster size of 0 (the default) or a power of two that its formatter takes for that
// size (for NTFS: an installed mkntfs that makes such a volume in a memory file). 0 when it can be
// formatted; 1 after tarnwick_fail said why.
int tarnwick_data_fs_check(uint32_t fs_type, uint32_t cluster_sectors, uint64_t part1_bytes);

// 1 when mkntfs can be run (found on PATH).
int tarnwick_have_mkntfs(void);
// Bytes of partition 1 in the layout an install with these choices writes; align in sectors
// (0 or 1: none).
uint64_t tarnwick_layout_part1_bytes(uint64_t disk_bytes, uint64_t reserve_bytes, uint32_t align,
                                     uint32_t partstyle);

// Formats the volume into a new stage, which holds it at its place on the disk (partition 1 from
// sector 2048). 0, or 1 with the reason kept; devpath is used in messages only.
int tarnwick_data_fs_build(tarnwick_exfat_stage *stage, const char *devpath, uint32_t fs_type,
                           uint32_t cluster_sectors, uint64_t part1_bytes);
