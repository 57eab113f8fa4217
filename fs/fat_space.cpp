// Questions a caller asks before it changes a volume: how much room there is, and whether a name
// is taken by an entry that the file operations do not see (hidden, system, a directory).
#include "fat_internal.h"

#include <string.h>

uint32_t fl_cluster_bytes(void)
{
    return fatfs_volume_mounted() ? (uint32_t)_fs.sectors_in_cluster * FAT_SECTOR_SIZE : 0;
}

int fl_free_clusters(uint32_t *count)
{
    if (!fatfs_volume_mounted() || !count)
        return -1;
    uint32_t n = 0;
    for (uint32_t c = 2; c <= _fs.last_cluster; c++) {
        uint32_t per_sector = _fs.fat32 ? 128 : 256;
        fat_sector_buffer *b = fatfs_fat_read_sector(_fs.fat_start_sector + c / per_sector);
        if (!b)
            return -1;
        const uint8_t *p = b->data + (c % per_sector) * (_fs.fat32 ? 4 : 2);
        uint32_t v = _fs.fat32 ? (fat_get32(p) & 0x0FFFFFFFu) : fat_get16(p);
        if (v == 0)
            n++;
    }
    *count = n;
    return 0;
}

int fl_entry_exists(const char *path)
{
    if (!_filelib_init)
        fl_init();
    if (!_filelib_valid || !fatfs_volume_mounted() || !path)
        return -1;
    fat_file probe;
    memset(&probe, 0, sizeof(probe));
    if (fatfs_split_path(path, probe.dir_path, probe.file_name) != 0)
        return -1;
    probe.parent_cluster = _fs.root_cluster;
    if (probe.dir_path[0] && !_open_directory(probe.dir_path, &probe))
        return 0;
    return fatfs_name_taken(probe.parent_cluster, probe.file_name) ? 1 : 0;
}
