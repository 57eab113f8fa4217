// Mending what an interrupted change leaves on a volume. The library writes every FAT sector to
// the first FAT and then to each further copy, removes a file's entry before it frees its chain,
// and marks a new file's clusters before its entry records them: a power cut in between leaves a
// FAT copy one sector behind the first, or clusters marked in use that no file reaches (space
// lost, no file damaged). Both are put right here, and only on a volume whose directory tree and
// chains read without fault: anything this walk does not understand leaves the FAT as it is.
#include "fat_internal.h"

#include <stdlib.h>
#include <string.h>

namespace {

uint32_t entries_per_fat_sector(void)
{
    return _fs.fat32 ? 128 : 256;
}

// The FAT entry of a cluster (FAT32: its low 28 bits); 0 with *value set, -1 when unreadable.
int read_fat_entry(uint32_t cluster, uint32_t *value)
{
    fat_sector_buffer *b = fatfs_fat_read_sector(_fs.fat_start_sector + cluster / entries_per_fat_sector());
    if (!b)
        return -1;
    const uint8_t *p = b->data + (cluster % entries_per_fat_sector()) * (_fs.fat32 ? 4 : 2);
    *value = _fs.fat32 ? (fat_get32(p) & 0x0FFFFFFFu) : fat_get16(p);
    return 0;
}

int is_end_of_chain(uint32_t value)
{
    return value >= (_fs.fat32 ? 0x0FFFFFF8u : 0xFFF8u);
}

// Clusters reached from a directory entry.
struct owner_map {
    uint8_t *bits;
    int owned(uint32_t c) const { return bits[c / 8] >> (c % 8) & 1; }
    void own(uint32_t c) { bits[c / 8] = (uint8_t)(bits[c / 8] | (1u << (c % 8))); }
};

struct cluster_list {
    uint32_t *items;
    uint32_t count;
    uint32_t cap;
};

enum walk_result { WALK_OK = 0, WALK_UNREADABLE = -1, WALK_NOT_UNDERSTOOD = -2 };

// Appends a cluster; WALK_UNREADABLE when there is no memory for it.
int list_append(cluster_list *list, uint32_t c)
{
    if (list->count == list->cap) {
        uint32_t cap = list->cap ? list->cap * 2 : 64;
        uint32_t *grown = (uint32_t *)realloc(list->items, cap * sizeof(uint32_t));
        if (!grown)
            return WALK_UNREADABLE;
        list->items = grown;
        list->cap = cap;
    }
    list->items[list->count++] = c;
    return WALK_OK;
}

// Marks the chain from `first` as owned, up to its end mark or a link to a free, bad or reserved
// entry. A cluster that is owned already (two files sharing clusters, or a loop) is a volume this
// walk does not understand. With `list`, the first `keep` clusters are appended to it.
int mark_chain(owner_map *map, uint32_t first, cluster_list *list, uint32_t keep)
{
    uint32_t c = first;
    for (uint32_t n = 0; fatfs_cluster_valid(c); n++) {
        if (map->owned(c))
            return WALK_NOT_UNDERSTOOD;
        map->own(c);
        if (list && n < keep && list_append(list, c) != WALK_OK)
            return WALK_UNREADABLE;
        uint32_t next;
        if (read_fat_entry(c, &next) != 0)
            return WALK_UNREADABLE;
        if (next == 0 || is_end_of_chain(next))
            return WALK_OK;
        c = next; // a bad or reserved value is no valid cluster and ends the walk
    }
    return WALK_OK;
}

int is_dot_entry(const uint8_t *e)
{
    return e[0] == '.' && (e[1] == ' ' || (e[1] == '.' && e[2] == ' '));
}

// Marks what the entries of one directory sector reach; subdirectories are appended to `pending`
// (their first clusters) for the caller to walk.
int mark_entries(owner_map *map, const uint8_t *sector, cluster_list *pending)
{
    for (uint32_t i = 0; i < FAT_ENTRIES_PER_SECTOR; i++) {
        const uint8_t *e = sector + i * FAT_DIR_ENTRY_SIZE;
        // Every entry that is neither free nor deleted counts, also behind an end-of-directory
        // entry: freeing less than possible is harmless, freeing a file's cluster is not.
        if (!fatfs_entry_in_use(e) || is_dot_entry(e))
            continue;
        uint32_t first = fatfs_entry_cluster(e);
        if (!fatfs_cluster_valid(first))
            continue;
        if (e[11] & FAT_ATTR_DIRECTORY) {
            if (map->owned(first))
                return WALK_NOT_UNDERSTOOD;
            if (list_append(pending, first) != WALK_OK)
                return WALK_UNREADABLE;
            continue;
        }
        int res = mark_chain(map, first, nullptr, 0);
        if (res != WALK_OK)
            return res;
    }
    return WALK_OK;
}

// Marks every cluster that the root directory and the directories below it reach.
int mark_tree(owner_map *map)
{
    uint8_t sector[FAT_SECTOR_SIZE];
    cluster_list pending = {nullptr, 0, 0};
    cluster_list dir = {nullptr, 0, 0};
    int res = WALK_OK;
    if (!_fs.fat32) {
        for (uint32_t s = 0; s < _fs.root_sectors && res == WALK_OK; s++) {
            if (!_fs.media_read(_fs.volume_start_sector + _fs.root_start_offset + s, sector, 1))
                res = WALK_UNREADABLE;
            else
                res = mark_entries(map, sector, &pending);
        }
    } else if (fatfs_cluster_valid(_fs.root_cluster)) {
        res = list_append(&pending, _fs.root_cluster);
    } else {
        res = WALK_NOT_UNDERSTOOD;
    }
    // A directory holds at most FAT_MAX_DIR_SECTORS sectors; a longer chain is marked whole and
    // read as far as a directory may reach.
    uint32_t keep = (FAT_MAX_DIR_SECTORS + _fs.sectors_in_cluster - 1) / _fs.sectors_in_cluster;
    while (res == WALK_OK && pending.count > 0) {
        uint32_t first = pending.items[--pending.count];
        dir.count = 0;
        res = mark_chain(map, first, &dir, keep);
        for (uint32_t k = 0; k < dir.count && res == WALK_OK; k++) {
            for (uint32_t s = 0; s < _fs.sectors_in_cluster && res == WALK_OK; s++) {
                if (!_fs.media_read(fatfs_lba_of_cluster(dir.items[k], s), sector, 1))
                    res = WALK_UNREADABLE;
                else
                    res = mark_entries(map, sector, &pending);
            }
        }
    }
    free(pending.items);
    free(dir.items);
    return res;
}

// Gives every further FAT copy the sectors of the first FAT where they differ.
int sync_fat_copies(uint32_t *copied)
{
    uint8_t first[FAT_SECTOR_SIZE], copy[FAT_SECTOR_SIZE];
    for (uint32_t s = 0; s < _fs.fat_sectors; s++) {
        if (!_fs.media_read(_fs.fat_start_sector + s, first, 1))
            return -1;
        for (uint32_t k = 1; k < _fs.num_fats; k++) {
            uint32_t lba = _fs.fat_start_sector + k * _fs.fat_sectors + s;
            if (!_fs.media_read(lba, copy, 1))
                return -1;
            if (memcmp(first, copy, sizeof(first)) == 0)
                continue;
            if (!_fs.media_write(lba, first, 1))
                return -1;
            (*copied)++;
        }
    }
    return 0;
}

} // namespace

int fl_mend_volume(uint32_t *fat_sectors_copied, uint32_t *clusters_reclaimed)
{
    uint32_t copied = 0, reclaimed = 0;
    if (fat_sectors_copied)
        *fat_sectors_copied = 0;
    if (clusters_reclaimed)
        *clusters_reclaimed = 0;
    if (!fatfs_volume_mounted() || !_fs.media_write)
        return -1;
    // What the cache holds goes to the medium first, so that the copies are compared with it.
    if (!fatfs_fat_purge())
        return -1;
    if (sync_fat_copies(&copied) != 0) {
        if (fat_sectors_copied)
            *fat_sectors_copied = copied;
        return -1;
    }
    if (fat_sectors_copied)
        *fat_sectors_copied = copied;

    owner_map map = {(uint8_t *)calloc(_fs.last_cluster / 8 + 1, 1)};
    if (!map.bits)
        return -1;
    int res = mark_tree(&map);
    for (uint32_t c = 2; res == WALK_OK && c <= _fs.last_cluster; c++) {
        if (map.owned(c))
            continue;
        uint32_t value;
        if (read_fat_entry(c, &value) != 0) {
            res = WALK_UNREADABLE;
            break;
        }
        // Only a cluster that is part of some chain is lost space; bad and reserved marks stay.
        if (!is_end_of_chain(value) && !fatfs_cluster_valid(value))
            continue;
        // The FSInfo free count stops being true with the first cluster freed.
        if (_fs.free_hint != FAT_NO_SECTOR)
            fatfs_set_fs_info_next_free_cluster();
        fatfs_fat_set_cluster(c, 0);
        reclaimed++;
    }
    free(map.bits);
    if (!fatfs_fat_purge())
        res = WALK_UNREADABLE;
    if (clusters_reclaimed)
        *clusters_reclaimed = reclaimed;
    return res == WALK_OK ? 0 : res;
}
