#pragma once
// The file system of partition 1, which holds the user's ISO files: exFAT from the engine's own
// formatter, or NTFS from Debian's mkntfs (package ntfs-3g). Either is built in a sparse file
// first (tarnwick_exfat_stage: exFAT in memory, NTFS in a nameless file on the host's disk), then
// copied to the disk and read back after the flush. The checks of the choice before anything is
// written are in install_rules.h.
#include <cstdint>

#include "exfat_stage.h"
#include "install_rules.h"

// "exFAT" or "NTFS".
const char *tarnwick_data_fs_name(uint32_t fs_type);

// Formats the volume into a new stage, which holds it at its place on the disk (partition 1 from
// sector 2048). 0, or 1 with the reason kept; devpath is used in messages only.
int tarnwick_data_fs_build(tarnwick_exfat_stage *stage, const char *devpath, uint32_t fs_type,
                           uint32_t cluster_sectors, uint64_t part1_bytes);
