#pragma once
// The Tarnwick layout of a whole disk: the partition table with the boot code and the disk's
// identity, partition 1 (exFAT data) from sector 2048, partition 2 (EFI, 65536 sectors) directly
// behind it, then the reserve and, on GPT, the backup table.
#include <cstddef>
#include <cstdint>

#include "part_table.h"

const uint64_t TARN_PART1_START_SECTOR = 2048;
const uint64_t TARN_PART2_SECTORS = 65536;
const uint64_t TARN_STAGE1_GPT_SECTOR = 34;

const uint64_t TARN_MIN_DISK_BEYOND_RESERVE = 67108864; // 64 MiB beside the space kept free

// The one free-space rule of an install, for the engine and every front end: the disk must hold
// 64 MiB beside the space kept free at its end. 0 when it does; otherwise 1 with the numbers in why
// ("keeping 200 MiB free leaves 56 MiB of the disk's 256 MiB; Tarnwick needs 64 MiB beside it").
int tarnwick_space_check(uint64_t disk_bytes, uint64_t reserve_bytes, char *why, size_t len);

// Where the two partitions lie.
struct tarnwick_layout {
    uint64_t part1_start;  // sectors
    uint64_t part1_count;
    uint64_t part2_start;
};

// Fill a zeroed GPT image (protective MBR from g_mbr_template, header, two entries, sealed) or an
// MBR sector for a disk of disk_bytes with reserve_bytes left free behind partition 2. The caller
// has made sure that disk_bytes >= reserve_bytes + 64 MiB.
tarnwick_layout tarnwick_build_gpt_image(uint64_t disk_bytes, uint64_t reserve_bytes, int align_4kb,
                                         tarn_gpt_image *img);
tarnwick_layout tarnwick_build_mbr_sector(uint64_t disk_bytes, uint64_t reserve_bytes, int align_4kb,
                                          tarn_mbr_sector *mbr);

// Writes the backup header, the backup entries and finally the primary image (protective MBR,
// header, entries); 0 on success, 1 when a write failed or came up short.
int tarnwick_write_gpt_part_table(int fd, uint64_t disk_bytes, const tarn_gpt_image *img);
// Writes the MBR sector at byte 0; 0 on success, 1 otherwise.
int tarnwick_write_mbr_part_table(int fd, const tarn_mbr_sector *mbr);
// Reads the table back past the page cache: the GPT image and its backup when img is given, else
// the MBR sector; 0 when the disk holds exactly what was written.
int tarnwick_check_part_table(int fd, uint64_t disk_bytes, const tarn_gpt_image *img, const tarn_mbr_sector *mbr);

// Head count for the CHS fields of an MBR on a disk of the given sectors: the first of 8, 16, 32,
// 64, 128 that keeps the cylinders at or below 1024, else 255.
uint32_t tarnwick_mbr_heads(uint64_t disk_sectors);
