#pragma once
// Whether a GPT header and its entry array may be changed and written back in place: tarncli only
// rewrites tables whose layout it knows (128 entries of 128 bytes) and that are intact, so that a
// damaged or foreign table is never resealed with fresh CRCs and data beside it is never hit.
#include <cstdint>

#include "part_table.h"

// Returns nullptr when the header is intact and lies at own_lba with its entries at entries_lba,
// else a short description of the first problem found.
const char *cli_gpt_header_problem(const tarn_gpt_header *head, const tarn_gpt_entry entries[128],
                                   uint64_t own_lba, uint64_t entries_lba);

// Returns nullptr when the primary table of a disk of disk_sectors sectors can be trusted for
// arithmetic: intact at LBA 1 with its entries at LBA 2, the backup header on the disk, the usable
// area clear of both tables, and every used entry a range inside the usable area.
const char *cli_gpt_layout_problem(const tarn_gpt_image *img, uint64_t disk_sectors);

// Returns nullptr when the primary header (at LBA 1) and the backup header (at backup_lba) belong
// together: the same disk identity, and each one's backup pointer names the other's place.
const char *cli_gpt_pair_problem(const tarn_gpt_header *primary, const tarn_gpt_header *backup, uint64_t backup_lba);

// 1 when the partition name field begins with the given ASCII text as UTF-16LE units.
int cli_gpt_name_starts_with(const uint8_t name[72], const char *text);
