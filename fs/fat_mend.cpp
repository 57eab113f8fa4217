// Mending what an interrupted change leaves on a volume. The library writes every FAT sector to
// the first FAT and then to each further copy, removes a file's entry before it frees its chain,
// and marks a new file's clusters before its entry records them: a power cut in between leaves a
// FAT copy one sector behind the first, or clusters marked in use that no file reaches (space
// lost, no file damaged). Both are put right here, and only on a volume whose directory tree and
// chains read without fault: anything this walk does not understand leaves the FAT as it is. A
// first FAT that differs from a copy in a way no cut leaves (a torn or damaged sector) is never
// copied over the copy.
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

enum walk_result { WALK_OK = 0, WALK_UNREADABLE = -1, WALK_NOT_UNDERSTOOD = -2, MEND_FAT_DAMAGED = -3 };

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

// Marks the chain from `first` (a valid cluster) as owned, up to its end mark. A cluster that is
// owned already (two files sharing clusters, or a loop), or a link to a free, bad or reserved
// entry (a broken chain: what lies behind the break may still be the file's) is a volume this walk
// does not understand. With `list`, the first `keep` clusters are appended to it.
int mark_chain(owner_map *map, uint32_t first, cluster_list *list, uint32_t keep)
{
    uint32_t c = first;
    for (uint32_t n = 0;; n++) {
        if (map->owned(c))
            return WALK_NOT_UNDERSTOOD;
        map->own(c);
        if (list && n < keep && list_append(list, c) != WALK_OK)
            return WALK_UNREADABLE;
        uint32_t next;
        if (read_fat_entry(c, &next) != 0)
            return WALK_UNREADABLE;
        if (is_end_of_chain(next))
            return WALK_OK;
        if (!fatfs_cluster_valid(next))
            return WALK_NOT_UNDERSTOOD;
        c = next;
    }
}

int is_dot_entry(const uint8_t *e)
{
    return e[0] == '.' && (e[1] == ' ' || (e[1] == '.' && e[2] == ' '));
}

// The walk goes on past what it does not understand, so that the owner map is as complete as it
// can be for judging the FAT copies; only an unreadable sector ends it.
void note(int *worst, int res)
{
    if (res == WALK_UNREADABLE || *worst == WALK_OK)
        *worst = res;
}

// Marks what the entries of one directory sector reach; subdirectories are appended to `pending`
// (their first clusters) for the caller to walk.
int mark_entries(owner_map *map, const uint8_t *sector, cluster_list *pending, int *worst)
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
                note(worst, WALK_NOT_UNDERSTOOD);
            else if (list_append(pending, first) != WALK_OK)
                return WALK_UNREADABLE;
            continue;
        }
        int res = mark_chain(map, first, nullptr, 0);
        if (res == WALK_UNREADABLE)
            return res;
        note(worst, res);
    }
    return WALK_OK;
}

// Marks every cluster that the root directory and the directories below it reach. The FAT is
// read from the first copy only; nothing is written.
int mark_tree(owner_map *map)
{
    uint8_t sector[FAT_SECTOR_SIZE];
    cluster_list pending = {nullptr, 0, 0};
    cluster_list dir = {nullptr, 0, 0};
    int worst = WALK_OK;
    if (!_fs.fat32) {
        for (uint32_t s = 0; s < _fs.root_sectors && worst != WALK_UNREADABLE; s++) {
            if (!_fs.media_read(_fs.volume_start_sector + _fs.root_start_offset + s, sector, 1))
                worst = WALK_UNREADABLE;
            else if (mark_entries(map, sector, &pending, &worst) != WALK_OK)
                worst = WALK_UNREADABLE;
        }
    } else if (fatfs_cluster_valid(_fs.root_cluster)) {
        note(&worst, list_append(&pending, _fs.root_cluster));
    } else {
        worst = WALK_NOT_UNDERSTOOD;
    }
    // A directory holds at most FAT_MAX_DIR_SECTORS sectors; a longer chain is marked whole and
    // read as far as a directory may reach.
    uint32_t keep = (FAT_MAX_DIR_SECTORS + _fs.sectors_in_cluster - 1) / _fs.sectors_in_cluster;
    while (worst != WALK_UNREADABLE && pending.count > 0) {
        uint32_t first = pending.items[--pending.count];
        dir.count = 0;
        note(&worst, mark_chain(map, first, &dir, keep));
        for (uint32_t k = 0; k < dir.count && worst != WALK_UNREADABLE; k++) {
            for (uint32_t s = 0; s < _fs.sectors_in_cluster && worst != WALK_UNREADABLE; s++) {
                if (!_fs.media_read(fatfs_lba_of_cluster(dir.items[k], s), sector, 1) ||
                    mark_entries(map, sector, &pending, &worst) != WALK_OK)
                    worst = WALK_UNREADABLE;
            }
        }
    }
    free(pending.items);
    free(dir.items);
    return worst;
}

uint32_t entry_in_sector(const uint8_t *sector, uint32_t i)
{
    return _fs.fat32 ? (fat_get32(sector + i * 4) & 0x0FFFFFFFu) : fat_get16(sector + i * 2);
}

// What an interrupted change of this library leaves in an entry of the first FAT that a further
// copy does not have yet: for a cluster the tree reaches, a link or an end mark; for any other
// cluster also a free entry. Anything else (a reached cluster marked free, a bad mark, a value
// outside the volume, a changed reserved entry) is damage to the first FAT, not a newer state.
int entry_explained(const owner_map *map, uint32_t cluster, uint32_t value)
{
    if (!fatfs_cluster_valid(cluster))
        return 0;
    if (is_end_of_chain(value) || fatfs_cluster_valid(value))
        return 1;
    return value == 0 && !map->owned(cluster);
}

int sector_explained(const owner_map *map, uint32_t s, const uint8_t *first, const uint8_t *copy)
{
    const uint32_t per = entries_per_fat_sector();
    for (uint32_t i = 0; i < per; i++) {
        uint32_t a = entry_in_sector(first, i);
        if (a != entry_in_sector(copy, i) && !entry_explained(map, s * per + i, a))
            return 0;
    }
    return 1;
}

// Compares every further FAT copy with the first, sector by sector. Without `write` only judges:
// MEND_FAT_DAMAGED when a differing sector of the first FAT holds what no interrupted change
// leaves. With `write` gives each differing copy sector the first FAT's. -1 when a sector cannot
// be read or written.
int sync_fat_copies(const owner_map *map, int write, uint32_t *copied)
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
            if (!sector_explained(map, s, first, copy))
                return MEND_FAT_DAMAGED;
            if (!write)
                continue;
            if (!_fs.media_write(lba, first, 1))
                return -1;
            (*copied)++;
        }
    }
    return 0;
}

// Frees the clusters that are part of some chain but that the tree does not reach. A freed cluster
// counts once its FAT sector has reached every copy.
int reclaim_lost_clusters(const owner_map *map, uint32_t *reclaimed)
{
    const uint32_t per = entries_per_fat_sector();
    uint32_t pending = 0;
    for (uint32_t c = 2; c <= _fs.last_cluster; c++) {
        if (!map->owned(c)) {
            uint32_t value;
            if (read_fat_entry(c, &value) != 0)
                return WALK_UNREADABLE;
            // Only a cluster that is part of some chain is lost space; bad and reserved marks stay.
            if (is_end_of_chain(value) || fatfs_cluster_valid(value)) {
                // The FSInfo free count stops being true with the first cluster freed.
                if (_fs.free_hint != FAT_NO_SECTOR)
                    fatfs_set_fs_info_next_free_cluster();
                if (!fatfs_fat_set_cluster(c, 0))
                    return WALK_UNREADABLE;
                pending++;
            }
        }
        if (pending != 0 && ((c + 1) % per == 0 || c == _fs.last_cluster)) {
            if (!fatfs_fat_purge())
                return WALK_UNREADABLE;
            *reclaimed += pending;
            pending = 0;
        }
    }
    return WALK_OK;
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
    owner_map map = {(uint8_t *)calloc(_fs.last_cluster / 8 + 1, 1)};
    if (!map.bits)
        return -1;
    // The walk comes first: its view of the first FAT decides whether that FAT may stand for the
    // copies. Nothing is written until every FAT sector has been read and judged.
    int res = mark_tree(&map);
    int sync = sync_fat_copies(&map, 0, &copied);
    if (sync == 0)
        sync = sync_fat_copies(&map, 1, &copied);
    if (sync != 0)
        res = sync;
    if (res == WALK_OK)
        res = reclaim_lost_clusters(&map, &reclaimed);
    free(map.bits);
    if (!fatfs_fat_purge())
        res = WALK_UNREADABLE;
    if (fat_sectors_copied)
        *fat_sectors_copied = copied;
    if (clusters_reclaimed)
        *clusters_reclaimed = reclaimed;
    return res;
}
