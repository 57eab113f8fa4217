// File creation: the first cluster, a unique short name, room for the entries (growing the
// directory when it is full) and the long-name and short entries themselves.
#include "fat_internal.h"

#include <stdio.h>
#include <string.h>

namespace {

const uint8_t k_lfn_offsets[FAT_LFN_CHARS] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
// The longest long name a FAT directory may hold.
const size_t k_max_long_name = 255;
const uint32_t k_last_tail = 9998;

uint8_t upper(char c)
{
    uint8_t u = (uint8_t)c;
    return (u >= 'a' && u <= 'z') ? (uint8_t)(u - 'a' + 'A') : u;
}

struct dir_pos {
    uint32_t index; // sector within the directory
    uint32_t entry; // entry within the sector
};

void pos_advance(dir_pos *p)
{
    if (++p->entry == FAT_ENTRIES_PER_SECTOR) {
        p->entry = 0;
        p->index++;
    }
}

int choose_short_name(fat_file *f)
{
    uint8_t base[11];
    if (!fatfs_make_short_name(f->file_name, base))
        return 0;
    if (!fatfs_short_name_in_use(f->parent_cluster, base)) {
        memcpy(f->short_name, base, 11);
        return 1;
    }
    for (uint32_t tail = 1; tail <= k_last_tail; tail++) {
        uint8_t candidate[11];
        if (fatfs_short_name_tail(candidate, base, tail) && !fatfs_short_name_in_use(f->parent_cluster, candidate)) {
            memcpy(f->short_name, candidate, 11);
            return 1;
        }
    }
    return 0;
}

// Looks for `needed` long-name entries plus one short entry in a row; 1 with the room's start,
// 0 with *sectors the directory's sector count and *run_start/*run the free run at its end.
int find_room(uint32_t parent, uint32_t needed, dir_pos *start, uint32_t *sectors, uint32_t *run)
{
    *run = 0;
    uint32_t index = 0;
    for (; fatfs_sector_reader(parent, index); index++) {
        for (uint32_t i = 0; i < FAT_ENTRIES_PER_SECTOR; i++) {
            const uint8_t *e = _fs.dir_sector.data + i * FAT_DIR_ENTRY_SIZE;
            int long_name = (e[11] & 0x0F) == FAT_ATTR_LONG_NAME;
            int free_entry = !long_name && (e[0] == 0x00 || e[0] == 0xE5);
            if (free_entry && *run >= needed)
                return 1;
            if (long_name || free_entry) {
                if (*run == 0)
                    *start = dir_pos{index, i};
                (*run)++;
            } else {
                *run = 0;
            }
        }
    }
    *sectors = index;
    return 0;
}

// Appends one zeroed cluster to a directory that holds `sectors` sectors.
int grow_directory(uint32_t parent, uint32_t sectors)
{
    if (parent == 0 && !_fs.fat32)
        return 0;
    uint32_t last, links;
    if (fatfs_follow_chain(parent, 0xFFFFFFFFu, &last, &links) != 0)
        return 0;
    // The scan must have seen the whole chain, and the directory must stay within its limit.
    uint64_t chain_sectors = (uint64_t)(links + 1) * _fs.sectors_in_cluster;
    if (chain_sectors != sectors || chain_sectors + _fs.sectors_in_cluster > FAT_MAX_DIR_SECTORS)
        return 0;
    uint32_t end = last;
    if (!fatfs_add_free_space(&end, 1))
        return 0;
    memset(_fs.dir_sector.data, 0, sizeof(_fs.dir_sector.data));
    for (uint32_t k = 0; k < _fs.sectors_in_cluster; k++) {
        _fs.dir_sector.lba = fatfs_lba_of_cluster(end, k);
        if (!fatfs_write_dir_sector()) {
            _fs.dir_sector.lba = FAT_NO_SECTOR;
            return 0;
        }
    }
    return 1;
}

void fill_long_entry(uint8_t *e, const char *name, size_t len, uint32_t part, uint32_t parts, uint8_t checksum)
{
    memset(e, 0, FAT_DIR_ENTRY_SIZE);
    e[0] = (uint8_t)(part | (part == parts ? 0x40 : 0));
    e[11] = FAT_ATTR_LONG_NAME;
    e[13] = checksum;
    size_t first = (size_t)(part - 1) * FAT_LFN_CHARS;
    for (size_t i = 0; i < FAT_LFN_CHARS; i++) {
        size_t at = first + i;
        uint16_t unit = at < len ? (uint8_t)name[at] : at == len ? 0x0000 : 0xFFFF;
        fat_put16(e + k_lfn_offsets[i], unit);
    }
}

void fill_short_entry(uint8_t *e, const fat_file *f)
{
    memset(e, 0, FAT_DIR_ENTRY_SIZE);
    memcpy(e, f->short_name, 11);
    e[11] = FAT_ATTR_ARCHIVE;
    fat_put16(e + 16, 0x0020); // DIR_CrtDate
    fat_put16(e + 18, 0x0020); // DIR_LstAccDate
    if (_fs.fat32)
        fat_put16(e + 20, (uint16_t)(f->first_cluster >> 16));
    fat_put16(e + 24, 0x0020); // DIR_WrtDate
    fat_put16(e + 26, (uint16_t)f->first_cluster);
}

int write_entries(fat_file *f, dir_pos at, uint32_t parts)
{
    uint8_t checksum = fatfs_lfn_checksum(f->short_name);
    size_t len = strlen(f->file_name);
    uint32_t loaded = FAT_NO_SECTOR;
    for (uint32_t k = parts + 1; k >= 1; k--, pos_advance(&at)) {
        if (at.index != loaded) {
            if (loaded != FAT_NO_SECTOR && !fatfs_write_dir_sector())
                return 0;
            if (!fatfs_sector_reader(f->parent_cluster, at.index))
                return 0;
            loaded = at.index;
        }
        uint8_t *e = _fs.dir_sector.data + at.entry * FAT_DIR_ENTRY_SIZE;
        if (k > 1)
            fill_long_entry(e, f->file_name, len, k - 1, parts, checksum);
        else
            fill_short_entry(e, f);
    }
    return fatfs_write_dir_sector();
}

} // namespace

uint8_t fatfs_lfn_checksum(const uint8_t *short_name)
{
    uint8_t sum = 0;
    for (int i = 0; i < 11; i++)
        sum = (uint8_t)(((sum & 1) << 7) + (sum >> 1) + short_name[i]);
    return sum;
}

int fatfs_make_short_name(const char *name, uint8_t *out)
{
    memset(out, ' ', 11);
    if (name[0] == '.')
        return 0;
    const char *dot = strrchr(name, '.');
    const char *end = dot ? dot : name + strlen(name);
    if (dot) {
        for (int k = 0; k < 3 && dot[1 + k]; k++)
            out[8 + k] = upper(dot[1 + k]);
    }
    int j = 0;
    for (const char *p = name; p < end && j < 8; p++) {
        if (*p != ' ' && *p != '.')
            out[j++] = upper(*p);
    }
    // A short name needs a first character, and 0xE5 there would mark the entry deleted.
    if (j == 0)
        return 0;
    if (out[0] == 0xE5)
        out[0] = 0x05;
    return 1;
}

int fatfs_short_name_tail(uint8_t *out, const uint8_t *base, uint32_t number)
{
    if (number > 99999)
        return 0;
    char tail[8];
    int len = snprintf(tail, sizeof(tail), "~%u", number);
    memcpy(out, base, 11);
    memcpy(out + 8 - len, tail, (size_t)len);
    return 1;
}

int _create_new_file(fat_file *f)
{
    if (!_fs.media_write)
        return 0;
    f->parent_cluster = _fs.root_cluster;
    if (f->dir_path[0] && !_open_directory(f->dir_path, f))
        return 0;
    size_t len = strlen(f->file_name);
    if (len == 0 || len > k_max_long_name || fatfs_name_taken(f->parent_cluster, f->file_name))
        return 0;
    uint32_t first;
    if (!fatfs_allocate_first_cluster(&first))
        return 0;
    f->first_cluster = first;

    uint32_t parts = (uint32_t)((len + FAT_LFN_CHARS - 1) / FAT_LFN_CHARS);
    dir_pos start = {0, 0};
    uint32_t sectors = 0, run = 0;
    int ok = choose_short_name(f);
    if (ok && !find_room(f->parent_cluster, parts, &start, &sectors, &run)) {
        if (run == 0)
            start = dir_pos{sectors, 0};
        // A long name may need more entries than one cluster of one sector holds: the directory
        // grows until the free run at its end takes all of them.
        uint32_t room = run;
        while (ok && room < parts + 1) {
            ok = grow_directory(f->parent_cluster, sectors);
            sectors += _fs.sectors_in_cluster;
            room += (uint32_t)_fs.sectors_in_cluster * FAT_ENTRIES_PER_SECTOR;
        }
    }
    if (ok)
        ok = write_entries(f, start, parts);
    if (!ok) {
        fatfs_free_chain(first);
        f->first_cluster = 0;
        fatfs_fat_purge();
        return 0;
    }
    f->position = 0;
    f->length = 0;
    f->length_changed = 0;
    f->first_cluster_changed = 0;
    f->buffered_sector = FAT_NO_SECTOR;
    f->buffer_dirty = 0;
    f->lookup_index = f->lookup_cluster = 0xFFFFFFFFu;
    fatfs_fat_purge();
    return 1;
}
