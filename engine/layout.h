#pragma once
// The Tarnwick layout of a whole disk: the partition table with the boot code and the disk's
// identity, partition 1 (exFAT data) from sector 2048, partition 2 (EFI, 65536 sectors) directly
// behind it, then the reserve and, on GPT, the backup table. The arithmetic and the table writes
// are the table library's (tables.h); these are the engine's entries to it, with the boot code
// template of the package and the engine's log.
#include <cstddef>
#include <cstdint>

#include "install_rules.h"
#include "part_table.h"
#include "tables.h"

const uint64_t TARN_PART1_START_SECTOR = TARN_TABLE_PART1_START;
const uint64_t TARN_PART2_SECTORS = TARN_TABLE_PART2_SECTORS;
const uint64_t TARN_STAGE1_GPT_SECTOR = 34;

// Where the two partitions lie.
typedef tarn_table_layout tarnwick_layout;

// The engine's log as the table library's callback.
void tarnwick_table_log(int level, const char *text);

// Fill a zeroed GPT image (protective MBR from g_mbr_template, header, two entries, sealed) or an
// MBR sector for a disk of disk_bytes with reserve_bytes left free behind partition 2; partition 2
// starts on a multiple of align sectors (0 or 1: no alignment; tarn_table_device_align gives the
// device's). The caller has made sure that disk_bytes >= reserve_bytes + 64 MiB.
tarnwick_layout tarnwick_build_gpt_image(uint64_t disk_bytes, uint64_t reserve_bytes, uint32_t align,
                                         tarn_gpt_image *img);
tarnwick_layout tarnwick_build_mbr_sector(uint64_t disk_bytes, uint64_t reserve_bytes, uint32_t align,
                                          tarn_mbr_sector *mbr);

// Writes the table in the library's safe order (GPT: backup, flush, read back, primary, flush,
// read back; MBR: sector, flush, read back); 0 on success, 1 when a step failed (logged).
int tarnwick_write_gpt_part_table(int fd, uint64_t disk_bytes, const tarn_gpt_image *img);
int tarnwick_write_mbr_part_table(int fd, const tarn_mbr_sector *mbr);
