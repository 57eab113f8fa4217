#pragma once
// The partition-table library of the engine, the probe and tarncli, after the manner of
// util-linux's libfdisk: read a disk's table (MBR, or GPT with both CRCs checked and the backup
// taken when the primary is damaged), check it, build the Tarnwick layouts, and write a table in
// the one order that a power cut cannot tear: on GPT the backup entries and header, flush, read
// back; then the primary, flush, read back; on MBR the sector, flush, read back.
//
// Plain functions over the records of part_table.h. Messages go to a callback (null drops them):
// level 1 is the account of an operation, level 2 detail, TARN_TABLE_FAILED a failure.
#include <cstddef>
#include <cstdint>

#include "part_table.h"

const int TARN_TABLE_FAILED = 0;
typedef void (*tarn_table_log)(int level, const char *text);

// ---- Geometry -------------------------------------------------------------------------------

// Alignment of the partitions in 512-byte sectors: 1 without "align_4kb", else 4 KiB or the
// device's physical sector when that is larger (at most 1 MiB).
uint32_t tarn_table_align_sectors(uint32_t logical_bytes, uint32_t physical_bytes, int align_4kb);
// The same from an open device (BLKSSZGET, BLKPBSZGET); a file counts as 512/512.
uint32_t tarn_table_device_align(int fd, int align_4kb);
// A disk whose logical sectors are 4096 bytes (4K native), whatever its physical sector size.
int tarn_table_is_4kn(uint32_t logical_bytes);
// The logical sector size of an open device (BLKSSZGET): what an LBA of its tables counts. 512 for
// a file, and for a size that is no power of two from 512 to 65536.
uint32_t tarn_table_sector_bytes(int fd);

// Head count for the CHS fields of an MBR on a disk of the given sectors: the first of 8, 16, 32,
// 64, 128 that keeps the cylinders (sectors / 63 / heads) at or below 1024, else 255.
uint32_t tarn_table_mbr_heads(uint64_t disk_sectors);
// An MBR entry with its CHS fields for the head count.
void tarn_table_fill_mbr_entry(tarn_mbr_entry *e, uint8_t active, uint8_t type, uint32_t start, uint32_t count,
                               uint32_t heads);

// ---- Checks ---------------------------------------------------------------------------------

// An image of a disk's first 34 sectors of 512 bytes is GPT when MBR entry 1 is the protective
// entry and sector 1 holds "EFI PART" (tarn_table_read decides in the disk's own sectors).
int tarn_table_is_gpt(const tarn_gpt_image *img);
// The two CRCs of a GPT, with their lengths from the header. 1 when the header's CRC over its
// Length bytes (its Crc field taken as 0) matches, where Length is at least 92 and at most the
// held bytes that lie at head; 1 when the CRC of the PartTblTotNum x PartTblEntryLen bytes of
// entries matches PartTblCrc, where that array is not empty and at most held bytes. Else 0: the
// CRC of no bytes is 0 and would let a sector of zeros pass.
int tarn_gpt_header_crc_ok(const tarn_gpt_header *head, size_t held);
int tarn_gpt_entries_crc_ok(const tarn_gpt_header *head, const void *entries, size_t held);
// nullptr when the header is intact (signature, length, header CRC) and lies at own_lba with 128
// entries of 128 bytes at entries_lba whose CRC matches; else the first problem found.
const char *tarn_gpt_header_problem(const tarn_gpt_header *head, const tarn_gpt_entry entries[128], uint64_t own_lba,
                                    uint64_t entries_lba);
// nullptr when the primary table of a disk of disk_sectors can be trusted for arithmetic: intact,
// backup header on the disk, usable area clear of both tables, every used entry inside it.
const char *tarn_gpt_layout_problem(const tarn_gpt_image *img, uint64_t disk_sectors);
// nullptr when the primary header (at LBA 1) and the backup header (at backup_lba) belong together.
const char *tarn_gpt_pair_problem(const tarn_gpt_header *primary, const tarn_gpt_header *backup, uint64_t backup_lba);
// nullptr when two copies that belong together (see above) also say the same: equal entry arrays
// and equal header fields apart from those that name each copy's own place and its CRCs; else
// what differs.
const char *tarn_gpt_copies_problem(const tarn_gpt_header *primary, const tarn_gpt_entry primary_entries[128],
                                    const tarn_gpt_header *backup, const tarn_gpt_entry backup_entries[128]);
// 1 when the name field begins with the ASCII text as UTF-16LE units.
int tarn_gpt_name_starts_with(const uint8_t name[72], const char *text);

// ---- Reading --------------------------------------------------------------------------------

// The 33 sectors at the end of a GPT disk: the backup entries, then the backup header.
#pragma pack(push, 1)
struct tarn_gpt_tail {
    tarn_gpt_entry Entries[128];
    tarn_gpt_header Head;
};
#pragma pack(pop)
static_assert(sizeof(tarn_gpt_tail) == 16896, "GPT tail is 33 sectors");

// A disk's table as read, in the disk's logical sectors. A GPT copy is valid when its header
// has the signature, a length of 92 up to one sector, a matching header CRC and its own LBA, and
// names an entry array (entries of a multiple of 128 bytes, at most 1 MiB in all) that lies on the
// disk clear of the headers and whose CRC matches: whatever its entry count and entry size, and at
// whatever LBA the header names. A valid primary is the table, as GPT prescribes, whatever its
// backup holds. The backup stands in only for a primary that is not valid, and only when its own
// header names LBA 1 as the other copy and, where the primary header itself is intact (a torn
// entry array), when it is that header's backup (its place and disk GUID).
//
// `table` is the one to work with, in the records of a 34-sector image: the protective MBR, the
// header (the primary rebuilt from the backup when from_backup) and the first 128 bytes of each of
// the first 128 entries. Only a `standard` table is in the shape Tarnwick writes and changes: 512-
// byte sectors, 128 entries of 128 bytes right behind the header (LBA 2, or the 32 sectors in front
// of the backup header).
struct tarn_table_part {
    uint32_t number; // counted from 1; 0 for none
    uint64_t first, last;
};
struct tarn_table {
    int style;                   // 0 MBR (or no table), 1 GPT
    uint32_t sector_bytes;       // the disk's logical sector: what an LBA counts
    size_t head_len;             // bytes of the first 17408 that were read
    tarn_gpt_image head;         // the first 17408 bytes as read (zero beyond head_len)
    uint64_t backup_lba;         // where the backup header was looked for
    tarn_gpt_tail tail;          // the backup header and its entries (as `table` holds them)
    const char *primary_problem; // nullptr when the primary is valid
    const char *backup_problem;  // nullptr when the backup is valid and pairs with the primary (or stands in)
    int backup_alone_ok;         // the backup is valid on its own (it may still belong elsewhere)
    int usable;                  // GPT: the primary is valid, or a backup stands in for it
    int from_backup;             // GPT: table was rebuilt from the backup
    int standard;                // GPT: the table in use is in the shape Tarnwick writes
    uint32_t entry_count;        // GPT: entries of the table in use, their size in bytes and the
    uint32_t entry_bytes;        //      LBA of its array on the disk
    uint64_t entries_lba;
    uint32_t used_entries;       // GPT: entries of the table in use with a type or a partition GUID
    tarn_table_part front;       // GPT: the first such entry that starts before sector 2048
    tarn_gpt_image table;        // GPT: the table to use
};

// Reads the table of a disk of disk_bytes (0: size of fd). 0 when the first 17408 bytes were read
// (whatever they hold), 1 when the disk could not be read. Never writes.
int tarn_table_read(int fd, uint64_t disk_bytes, tarn_table *t);

// The rule for the boot code in front of partition 1 (stage 1 of the boot loader): it covers the
// sectors up to 2047, from 34 behind a GPT and from 1 behind an MBR, and may be written only when
// no table entry of the disk lies there, the GPT's own entry array ends before sector 34, and the
// disk has 512-byte sectors. 0 when the sectors are free; else 1 with why (the partition named, in
// words for the user) in why.
int tarn_table_stage1_problem(const tarn_table *t, char *why, size_t len);
// The table in use is one Tarnwick can change in place (see `standard`): 0, or 1 with why.
int tarn_table_shape_problem(const tarn_table *t, char *why, size_t len);

// The primary image that an intact backup describes: header at LBA 1, entries at LBA 2.
void tarn_gpt_primary_from_backup(const tarn_gpt_header *backup, const tarn_gpt_entry entries[128],
                                  const tarn_mbr_sector *mbr, tarn_gpt_image *img);

// ---- The Tarnwick layouts -------------------------------------------------------------------

const uint64_t TARN_TABLE_PART1_START = 2048;
const uint64_t TARN_TABLE_PART2_SECTORS = 65536;

struct tarn_table_layout {
    uint64_t part1_start; // sectors
    uint64_t part1_count;
    uint64_t part2_start;
};

// Fills a zeroed GPT image (protective MBR from the 512-byte boot code template with a fresh disk
// identity, stage-1 sector byte 34, header, two entries, sealed) or an MBR sector for a disk of
// disk_bytes with reserve_bytes left behind partition 2, partition 2 starting on a multiple of
// align sectors. The caller has made sure that disk_bytes >= reserve_bytes + 64 MiB.
tarn_table_layout tarn_table_build_gpt(uint64_t disk_bytes, uint64_t reserve_bytes, uint32_t align,
                                       const uint8_t tmpl[512], tarn_gpt_image *img, tarn_table_log log);
tarn_table_layout tarn_table_build_mbr(uint64_t disk_bytes, uint64_t reserve_bytes, uint32_t align,
                                       const uint8_t tmpl[512], tarn_mbr_sector *mbr, tarn_table_log log);

// What an installed Tarnwick layout looks like in a table: partition 1 from 2048, a 65536-sector
// partition 2 right behind it (on GPT named "RODAVEZ"), all on the disk.
struct tarn_table_found {
    int style; // 0 MBR, 1 GPT
    uint64_t start1, count1, start2, count2;
    uint64_t preserve; // bytes behind partition 2 (before the GPT backup); UINT64_MAX when past the end
};
// Reads the geometry from an MBR sector or a GPT image; 1 when it is the Tarnwick shape. The
// reasons for "no" are logged at level 2.
int tarn_table_find_tarnwick(const tarn_gpt_image *img, int gpt, uint64_t disk_bytes, tarn_table_found *out,
                             tarn_table_log log);
// The shape is not enough: partition 2's entry must be as an install writes it. On MBR type 0xEF;
// on GPT the basic-data type GUID, the name "RODAVEZ" and no attribute but the one an install sets
// (none counts too: an update puts a lost one back). 1, or 0 with the reason logged at level 2.
int tarn_table_part2_marks_ok(const tarn_gpt_image *img, int gpt, tarn_table_log log);

// ---- Writing --------------------------------------------------------------------------------

// Steps of a table write; the one that failed is handed back.
enum tarn_table_step {
    TARN_TABLE_DONE = 0,
    TARN_TABLE_BACKUP_HEADER,  // writing the backup header
    TARN_TABLE_BACKUP_ENTRIES, // writing the backup entries
    TARN_TABLE_BACKUP_FLUSH,   // flushing and reading back the backup
    TARN_TABLE_PRIMARY,        // writing the primary (protective MBR, header, entries)
    TARN_TABLE_PRIMARY_FLUSH,  // flushing and reading back the primary
    TARN_TABLE_MBR,            // writing the MBR sector
    TARN_TABLE_MBR_FLUSH,      // flushing and reading back the MBR sector
};

// Writes a sealed GPT: the backup header at EfiBackupLBA and the backup entries in the 32 sectors
// before it (tail when given, else derived from img), flush, read back past the page cache; then
// the primary from byte 0 (with_mbr) or from byte 512 (the protective MBR left alone), flush, read
// back. TARN_TABLE_DONE, or the step that failed; nothing of the primary is written before the
// backup is on the disk.
tarn_table_step tarn_table_write_gpt(int fd, const tarn_gpt_image *img, const tarn_gpt_tail *tail, int with_mbr,
                                     tarn_table_log log);
// Writes the MBR sector at byte 0, flush, read back.
tarn_table_step tarn_table_write_mbr(int fd, const tarn_mbr_sector *mbr, tarn_table_log log);
// The backup a sealed primary image prescribes: its entries and the derived header.
void tarn_gpt_tail_from_primary(const tarn_gpt_image *img, tarn_gpt_tail *tail);
