#pragma once
// FAT16/FAT32 library: one volume at a time, seen through two 512-byte-sector callbacks, with a
// pool of two open files. All state is process-wide; callers use it from one thread at a time.
//
// Calling order: fl_init(); fl_attach_media(read, write) (or set _fs.media_read/_fs.media_write
// and call fatfs_init() yourself, printing the mount report through fl_get_print_hook());
// fl_fopen/fl_fread/fl_fwrite/fl_fseek/fl_fflush/fl_fclose/fl_remove; fl_shutdown().
// Callers close their files before fl_shutdown.
#include <stdint.h>

#define FAT_SECTOR_SIZE 512

// Media callbacks: move count * 512 bytes from/to sector `sector` on; nonzero means success.
// A mount without a write callback is read only.
typedef int (*fat_media_read_fn)(uint32_t sector, uint8_t *buffer, uint32_t count);
typedef int (*fat_media_write_fn)(uint32_t sector, const uint8_t *buffer, uint32_t count);

// The print hook through which the mount reports a failure. Default: printing to standard output.
// The installer program sets tarnwick_syslog_printf; null restores the default.
typedef void (*fat_print_hook_fn)(const char *fmt, ...);
void fl_set_print_hook(fat_print_hook_fn hook);
fat_print_hook_fn fl_get_print_hook(void);

// Results of fatfs_init / fl_attach_media.
enum {
    FL_MOUNT_OK = 0,
    FL_MOUNT_READ_FAILED = -1,     // no read callback, or a read failed
    FL_MOUNT_BAD_SECTOR_SIZE = -2, // BPB_BytsPerSec is not 512
    FL_MOUNT_NO_SIGNATURE = -3,    // 0x55 0xAA missing at byte 510
    FL_MOUNT_UNSUPPORTED = -5,     // BPB_SecPerClus 0, FAT12 (4084 clusters or fewer), or unusable geometry
};

// One cached sector.
struct fat_sector_buffer {
    uint8_t data[FAT_SECTOR_SIZE];
    uint32_t lba;      // absolute sector held in data, 0xFFFFFFFF for none
    uint32_t dirty;
    uint8_t *cursor;   // into data, at the requested sector
    fat_sector_buffer *next;
};

// The mounted volume.
struct fat_volume {
    uint8_t sectors_in_cluster;
    uint32_t data_start_sector;   // absolute: first sector after the FATs
    uint32_t root_cluster;        // FAT32: BPB_RootClus; FAT16: 0 (fixed root directory)
    uint32_t root_start_offset;   // relative to volume_start_sector
    uint32_t root_sectors;
    uint32_t fat_start_sector;    // absolute sector of the first FAT
    uint16_t fsinfo_sector;       // relative to volume_start_sector
    uint32_t volume_start_sector;
    uint32_t fat_sectors;         // sectors of one FAT
    uint32_t free_hint;           // 0xFFFFFFFF once FSI_Nxt_Free has been cleared
    uint16_t root_entries;
    uint32_t fat32;
    uint32_t last_cluster;        // highest valid cluster number
    fat_media_read_fn media_read;
    fat_media_write_fn media_write;
    fat_sector_buffer dir_sector;
    fat_sector_buffer *fat_list;
    fat_sector_buffer fat_sector;
    uint8_t num_fats;             // BPB_NumFATs: every FAT copy is written with the first
};

extern fat_volume _fs;
extern int _filelib_init;
extern int _filelib_valid;

// Open mode flags.
enum {
    MODE_READ = 0x01,
    MODE_WRITE = 0x02,
    MODE_APPEND = 0x04,
    MODE_BINARY = 0x08,
    MODE_CREATE = 0x20,
};

#define FAT_MAX_PATH 260

// Loop detection along a chain that is walked a link at a time.
struct fat_chain_guard {
    uint32_t saved;
    uint32_t power;
    uint32_t steps;
};

// An open file.
struct fat_file {
    uint32_t parent_cluster;
    uint32_t first_cluster;
    uint32_t position;
    uint32_t length;
    int length_changed;
    char dir_path[FAT_MAX_PATH];
    char file_name[FAT_MAX_PATH];
    uint8_t short_name[11];
    uint32_t lookup_index;
    uint32_t lookup_cluster;
    uint8_t sector_buf[FAT_SECTOR_SIZE];
    uint32_t buffered_sector;
    int buffer_dirty;
    uint8_t mode;
    fat_file *prev;
    fat_file *next;
    int first_cluster_changed; // an empty file got its first cluster: recorded in its entry at close
    fat_chain_guard lookup_guard; // loop detection up to lookup_cluster
};

// Volume access.
void fl_init(void);
int fl_attach_media(fat_media_read_fn read, fat_media_write_fn write);
int fatfs_init(void);
void fl_shutdown(void);

// File operations. Paths are absolute ("/dir/name", or "C:\dir\name").
fat_file *fl_fopen(const char *path, const char *mode);
int fl_fread(void *buffer, uint32_t size, uint32_t count, fat_file *file);     // bytes, -1 on failure
int fl_fwrite(const void *data, uint32_t size, uint32_t count, fat_file *file); // bytes, -1 on failure
// Origin 0 start, 1 current, 2 end (offset 0 only); the position never passes the end. -1 for a
// bad origin or offset, or when buffered changes cannot be written first.
int fl_fseek(fat_file *file, long offset, int origin);
uint32_t fl_fposition(fat_file *file);
int fl_fflush(fat_file *file); // 0, or -1 when the buffered sector could not be written
void fl_fclose(fat_file *file);
int fl_remove(const char *path); // 0 removed, -1 failed

// Checks before a change. Bytes per cluster of the mounted volume (0 when none is mounted).
uint32_t fl_cluster_bytes(void);
// Counts the free clusters: 0 with *count set, -1 when the FAT cannot be read.
int fl_free_clusters(uint32_t *count);
// 1 when the directory of path holds an entry of that name, whatever its attributes (hidden,
// system, read only, directory): the name cannot be created then. 0 when not (or the directory
// is missing), -1 for an invalid path or no mounted volume.
int fl_entry_exists(const char *path);

// Mends what an interrupted change can leave behind (fat_mend.cpp): the directory tree is walked
// through the first FAT; every further FAT copy then gets the sectors of the first FAT where they
// differ, and clusters that are part of a chain but that no entry of the tree reaches are freed
// (the FSInfo hints are cleared first; a cluster counts as reclaimed once its FAT sector has been
// written to every copy). 0 done, with the counts set; -1 when the medium failed (nothing is
// written when a FAT sector cannot be read); -2 when the tree holds something the walk does not
// take apart safely (clusters shared by two entries, a looping or broken chain, no root): then no
// cluster is freed, the copies are still synchronised; -3 when a sector of the first FAT differs
// from a copy in a way no interrupted change leaves (a reached cluster marked free, a bad mark, a
// value outside the volume): the first FAT is damaged, and nothing at all is written.
int fl_mend_volume(uint32_t *fat_sectors_copied, uint32_t *clusters_reclaimed);
