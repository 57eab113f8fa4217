#pragma once
// Pieces of the FAT library shared between its source files (and its tests); callers outside the
// library use fat_lib.h only.
#include "fat_lib.h"

#include <stddef.h>
#include <stdint.h>

#define FAT_NO_SECTOR 0xFFFFFFFFu
#define FAT_CHAIN_END 0xFFFFFFFFu
#define FAT_DIR_ENTRY_SIZE 32
#define FAT_ENTRIES_PER_SECTOR (FAT_SECTOR_SIZE / FAT_DIR_ENTRY_SIZE)
// A directory never holds more than 65536 entries: 4096 sectors.
#define FAT_MAX_DIR_SECTORS 4096u
#define FAT_LFN_MAX_PARTS 20
#define FAT_LFN_CHARS 13

// Directory entry attributes.
#define FAT_ATTR_READ_ONLY 0x01
#define FAT_ATTR_HIDDEN 0x02
#define FAT_ATTR_SYSTEM 0x04
#define FAT_ATTR_VOLUME_ID 0x08
#define FAT_ATTR_DIRECTORY 0x10
#define FAT_ATTR_ARCHIVE 0x20
#define FAT_ATTR_LONG_NAME 0x0F

// Little-endian access to on-disk bytes.
static inline uint16_t fat_get16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static inline uint32_t fat_get32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static inline void fat_put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
static inline void fat_put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// Volume access (fat_access.cpp).
int fatfs_volume_mounted(void);
int fatfs_cluster_valid(uint32_t cluster);
uint32_t fatfs_cluster_count(void);
uint32_t fatfs_lba_of_cluster(uint32_t cluster, uint32_t sector_in_cluster);
fat_sector_buffer *fatfs_fat_read_sector(uint32_t sector);
int fatfs_fat_purge(void);
uint32_t fatfs_find_next_cluster(uint32_t cluster);
int fatfs_find_blank_cluster(uint32_t start, uint32_t *out);
// 1 when the entry was changed in the FAT cache (written at the next purge or eviction).
int fatfs_fat_set_cluster(uint32_t cluster, uint32_t value);
int fatfs_add_free_space(uint32_t *end, uint32_t count);
void fatfs_set_fs_info_next_free_cluster(void);
int fatfs_sector_reader(uint32_t cluster, uint32_t index);
int fatfs_write_dir_sector(void);
// Follows `links` links from `first`: 1 with the cluster reached in *out; 0 when the chain ends
// first (*out then holds its last cluster and *links_done the links followed); -1 when a link
// leaves the cluster range or the chain loops. A guard carries the loop detection over from an
// earlier walk that reached `first`; without one the walk starts its own.
int fatfs_follow_chain(uint32_t first, uint32_t links, uint32_t *out, uint32_t *links_done,
                       fat_chain_guard *guard = nullptr);
void fatfs_guard_start(fat_chain_guard *guard, uint32_t first);
// Last cluster of the chain from `first`; 0 when the chain is corrupt (free link, loop, range).
int fatfs_chain_last(uint32_t first, uint32_t *last);
// Sets every entry of the chain from `first` to 0.
void fatfs_free_chain(uint32_t first);
// Allocates one cluster marked end of chain, clearing the FSInfo hint first; 1 done, 0 full.
int fatfs_allocate_first_cluster(uint32_t *out);

// Paths and names (fat_path.cpp).
int fatfs_total_path_levels(const char *path);
int fatfs_get_substring(const char *path, int level, char *out);
int fatfs_split_path(const char *path, char *dir_path, char *file_name);
int FileString_StrCmpNoCase(const char *a, const char *b, int n);
int fatfs_compare_names(const char *a, const char *b);

// Directories (fat_dir.cpp).
int fatfs_entry_valid(const uint8_t *entry);
int fatfs_entry_in_use(const uint8_t *entry);
uint32_t fatfs_entry_cluster(const uint8_t *entry);
int fatfs_get_file_entry(uint32_t cluster, const char *name, uint8_t *entry);
// Like fatfs_get_file_entry, but hidden and system entries count too (for name clashes).
int fatfs_name_taken(uint32_t cluster, const char *name);
int _open_directory(const char *dir_path, fat_file *file);
// Finds the first valid entry named short_name in the directory; 1 with its sector (index within
// the directory) loaded in dir_sector and its byte offset there, 0 when missing.
int fatfs_find_short_entry(uint32_t cluster, const uint8_t *short_name, uint32_t *index, uint32_t *offset);
// 1 when a short entry in use (hidden, system and label included) has this DIR_Name.
int fatfs_short_name_in_use(uint32_t cluster, const uint8_t *short_name);

// Files (fat_file.cpp).
int _check_file_open(fat_file *file);
fat_file *_allocate_file(void);
void _free_file(fat_file *file);
fat_file *_open_file(const char *path);
uint32_t _read_sectors(fat_file *file, uint32_t sector, uint8_t *buffer, uint32_t count);
uint32_t _write_sectors(fat_file *file, uint32_t sector, const uint8_t *data, uint32_t count);

// Creation (fat_create.cpp).
int _create_new_file(fat_file *file);
int fatfs_make_short_name(const char *name, uint8_t *out);
int fatfs_short_name_tail(uint8_t *out, const uint8_t *base, uint32_t number);
uint8_t fatfs_lfn_checksum(const uint8_t *short_name);
