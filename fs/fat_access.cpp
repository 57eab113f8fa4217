// Volume access: mounting through the sector callbacks, the one-sector FAT cache (written to every
// FAT copy), chain following and allocation, the FSInfo hint and the directory sector cache.
#include "fat_internal.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

fat_volume _fs;
int _filelib_init;
int _filelib_valid;

namespace {

__attribute__((format(printf, 1, 2))) void fat_print_stdout(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

fat_print_hook_fn g_print_hook = fat_print_stdout;

// Set only by a successful mount of the current media; file operations need it.
int g_mounted;
uint32_t g_reserved_sectors;
// Every cluster from 2 below this one is in use: allocation, which always takes the lowest free
// cluster, starts its scan here instead of at cluster 2.
uint32_t g_low_free;
// The directory cluster reached last: sequential directory scans follow one link per cluster.
uint32_t g_dir_walk_first;
uint32_t g_dir_walk_links;
uint32_t g_dir_walk_cluster;
fat_chain_guard g_dir_walk_guard;

void dir_walk_forget(void)
{
    g_dir_walk_first = 0;
    g_dir_walk_links = 0;
    g_dir_walk_cluster = 0;
}

void sector_buffer_empty(fat_sector_buffer *b)
{
    b->lba = FAT_NO_SECTOR;
    b->dirty = 0;
    b->cursor = b->data;
    b->next = nullptr;
}

int partition_type_listed(uint8_t type)
{
    switch (type) {
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x05:
    case 0x06: case 0x0B: case 0x0C: case 0x0E: case 0x0F:
        return 1;
    default:
        return 0;
    }
}

uint32_t fat_end_of_chain_mark(void)
{
    return _fs.fat32 ? 0xFFFFFFFFu : 0xFFFFu;
}

uint32_t fat_sector_of_entry(uint32_t cluster)
{
    return _fs.fat_start_sector + (_fs.fat32 ? cluster / 128 : cluster / 256);
}

uint32_t fat_offset_of_entry(uint32_t cluster)
{
    return _fs.fat32 ? (cluster % 128) * 4 : (cluster % 256) * 2;
}

// Writes a FAT sector of the first FAT and the same sector of every further copy.
int fat_buffer_write_back(fat_sector_buffer *b)
{
    if (!_fs.media_write(b->lba, b->data, 1))
        return 0;
    if (b->lba >= _fs.fat_start_sector && b->lba - _fs.fat_start_sector < _fs.fat_sectors) {
        for (uint32_t copy = 1; copy < _fs.num_fats; copy++) {
            if (!_fs.media_write(b->lba + copy * _fs.fat_sectors, b->data, 1))
                return 0;
        }
    }
    return 1;
}

// Stores an entry; 1 when the FAT sector could be read and the entry was changed.
int fat_set_entry(uint32_t cluster, uint32_t value)
{
    if (!fatfs_cluster_valid(cluster))
        return 0;
    fat_sector_buffer *b = fatfs_fat_read_sector(fat_sector_of_entry(cluster));
    if (!b)
        return 0;
    uint8_t *p = b->data + fat_offset_of_entry(cluster);
    if (_fs.fat32)
        fat_put32(p, value);
    else
        fat_put16(p, (uint16_t)value);
    b->dirty = 1;
    dir_walk_forget();
    if (value == 0 && cluster < g_low_free)
        g_low_free = cluster;
    else if (value != 0 && cluster == g_low_free)
        g_low_free = cluster + 1;
    return 1;
}

} // namespace

void fl_set_print_hook(fat_print_hook_fn hook)
{
    g_print_hook = hook ? hook : fat_print_stdout;
}

fat_print_hook_fn fl_get_print_hook(void)
{
    return g_print_hook;
}

int fatfs_volume_mounted(void)
{
    return g_mounted;
}

uint32_t fatfs_cluster_count(void)
{
    return _fs.last_cluster >= 2 ? _fs.last_cluster - 1 : 0;
}

int fatfs_cluster_valid(uint32_t cluster)
{
    return cluster >= 2 && cluster <= _fs.last_cluster;
}

uint32_t fatfs_lba_of_cluster(uint32_t cluster, uint32_t sector_in_cluster)
{
    uint64_t lba = (uint64_t)_fs.data_start_sector + (_fs.fat32 ? 0 : _fs.root_sectors) +
                   (uint64_t)(cluster - 2) * _fs.sectors_in_cluster + sector_in_cluster;
    return (uint32_t)lba;
}

int fatfs_init(void)
{
    g_mounted = 0;
    sector_buffer_empty(&_fs.dir_sector);
    _fs.free_hint = 0;
    memset(_fs.fat_sector.data, 0, sizeof(_fs.fat_sector.data));
    sector_buffer_empty(&_fs.fat_sector);
    _fs.fat_list = &_fs.fat_sector;
    _fs.last_cluster = 0;
    g_low_free = 2;
    dir_walk_forget();

    if (!_fs.media_read)
        return FL_MOUNT_READ_FAILED;
    uint8_t *b = _fs.dir_sector.data;
    if (!_fs.media_read(0, b, 1))
        return FL_MOUNT_READ_FAILED;
    if (b[510] != 0x55 || b[511] != 0xAA)
        return FL_MOUNT_NO_SIGNATURE;
    // Sector 0 of a disk image holds a partition table: the volume is its first partition.
    _fs.volume_start_sector = partition_type_listed(b[450]) ? fat_get32(b + 454) : 0;
    if (!_fs.media_read(_fs.volume_start_sector, b, 1))
        return FL_MOUNT_READ_FAILED;
    if (fat_get16(b + 11) != FAT_SECTOR_SIZE)
        return FL_MOUNT_BAD_SECTOR_SIZE;

    uint32_t reserved = fat_get16(b + 14);
    uint32_t num_fats = b[16];
    uint32_t total = fat_get16(b + 19) ? fat_get16(b + 19) : fat_get32(b + 32);
    _fs.sectors_in_cluster = b[13];
    _fs.root_entries = fat_get16(b + 17);
    _fs.fat_sectors = fat_get16(b + 22) ? fat_get16(b + 22) : fat_get32(b + 36);
    _fs.root_sectors = ((uint32_t)_fs.root_entries * 32 + 511) / 512;
    _fs.fsinfo_sector = fat_get16(b + 48);
    _fs.num_fats = (uint8_t)num_fats;
    g_reserved_sectors = reserved;
    uint64_t fats_end = reserved + (uint64_t)num_fats * _fs.fat_sectors;
    _fs.root_start_offset = (uint32_t)fats_end;
    _fs.fat_start_sector = _fs.volume_start_sector + reserved;
    _fs.data_start_sector = (uint32_t)(_fs.volume_start_sector + fats_end);
    if (b[510] != 0x55 || b[511] != 0xAA)
        return FL_MOUNT_NO_SIGNATURE;
    if (_fs.sectors_in_cluster == 0)
        return FL_MOUNT_UNSUPPORTED;

    // Geometry that cannot describe a volume inside the 32-bit sector range is refused, so that
    // no sector number computed later can wrap.
    uint64_t overhead = fats_end + _fs.root_sectors;
    if (num_fats == 0 || _fs.fat_sectors == 0 || overhead > total ||
        (uint64_t)_fs.volume_start_sector + total >= FAT_NO_SECTOR)
        return FL_MOUNT_UNSUPPORTED;
    uint32_t clusters = (uint32_t)((total - overhead) / _fs.sectors_in_cluster);
    if (clusters <= 4084)
        return FL_MOUNT_UNSUPPORTED;
    _fs.fat32 = clusters >= 65525 ? 1 : 0;
    _fs.last_cluster = clusters + 1;
    // A FAT too short for the cluster count: clusters without an entry are never used.
    uint64_t entries = (uint64_t)_fs.fat_sectors * FAT_SECTOR_SIZE / (_fs.fat32 ? 4 : 2);
    if (entries - 1 < _fs.last_cluster)
        _fs.last_cluster = (uint32_t)(entries - 1);
    // FAT32 cluster numbers from 0x0FFFFFF7 on read as a bad cluster or the end of a chain: a
    // volume claiming more clusters never uses them.
    if (_fs.fat32 && _fs.last_cluster > 0x0FFFFFF6u)
        _fs.last_cluster = 0x0FFFFFF6u;
    if (_fs.last_cluster < 2)
        return FL_MOUNT_UNSUPPORTED;
    if (_fs.fat32) {
        _fs.root_cluster = fat_get32(b + 44);
        if (!fatfs_cluster_valid(_fs.root_cluster))
            return FL_MOUNT_UNSUPPORTED;
    } else {
        _fs.root_cluster = 0;
    }
    g_mounted = 1;
    _filelib_valid = 1;
    return FL_MOUNT_OK;
}

int fl_attach_media(fat_media_read_fn read, fat_media_write_fn write)
{
    _fs.media_read = read;
    _fs.media_write = write;
    int res = fatfs_init();
    if (res != 0) {
        g_print_hook("FAT_FS: Error could not load FAT details (%d)!\r\n", res);
        return res;
    }
    _filelib_valid = 1;
    return 0;
}

void fl_shutdown(void)
{
    fatfs_fat_purge();
}

fat_sector_buffer *fatfs_fat_read_sector(uint32_t sector)
{
    if (sector == FAT_NO_SECTOR || !_fs.fat_list)
        return nullptr;
    fat_sector_buffer *last = _fs.fat_list;
    for (fat_sector_buffer *b = _fs.fat_list; b; b = b->next) {
        if (b->lba == sector) {
            b->cursor = b->data;
            return b;
        }
        last = b;
    }
    if (last != _fs.fat_list) {
        fat_sector_buffer *prev = _fs.fat_list;
        while (prev->next != last)
            prev = prev->next;
        prev->next = nullptr;
        last->next = _fs.fat_list;
        _fs.fat_list = last;
    }
    if (last->dirty && _fs.media_write && !fat_buffer_write_back(last))
        return nullptr;
    last->dirty = 0;
    last->lba = sector;
    if (!_fs.media_read(sector, last->data, 1)) {
        last->lba = FAT_NO_SECTOR;
        return nullptr;
    }
    last->cursor = last->data;
    return last;
}

int fatfs_fat_purge(void)
{
    for (fat_sector_buffer *b = _fs.fat_list; b; b = b->next) {
        if (!b->dirty)
            continue;
        if (_fs.media_write && !fat_buffer_write_back(b))
            return 0;
        b->dirty = 0;
    }
    return 1;
}

uint32_t fatfs_find_next_cluster(uint32_t cluster)
{
    if (!fatfs_cluster_valid(cluster))
        return FAT_CHAIN_END;
    fat_sector_buffer *b = fatfs_fat_read_sector(fat_sector_of_entry(cluster));
    if (!b)
        return FAT_CHAIN_END;
    const uint8_t *p = b->data + fat_offset_of_entry(cluster);
    if (_fs.fat32) {
        uint32_t v = fat_get32(p) & 0x0FFFFFFFu;
        return v >= 0x0FFFFFF8u ? FAT_CHAIN_END : v;
    }
    uint32_t v = fat_get16(p);
    return v >= 0xFFF8u ? FAT_CHAIN_END : v;
}

int fatfs_fat_set_cluster(uint32_t cluster, uint32_t value)
{
    return fat_set_entry(cluster, value);
}

int fatfs_find_blank_cluster(uint32_t start, uint32_t *out)
{
    uint32_t c = start < 2 ? 2 : start;
    if (c < g_low_free)
        c = g_low_free;
    for (; c <= _fs.last_cluster; c++) {
        fat_sector_buffer *b = fatfs_fat_read_sector(fat_sector_of_entry(c));
        if (!b)
            return 0;
        const uint8_t *p = b->data + fat_offset_of_entry(c);
        uint32_t v = _fs.fat32 ? (fat_get32(p) & 0x0FFFFFFFu) : fat_get16(p);
        if (v == 0) {
            if (start <= g_low_free)
                g_low_free = c;
            *out = c;
            return 1;
        }
    }
    return 0;
}

// The FSInfo hints are cleared once, before the first cluster is taken; a volume without a free
// cluster is left untouched.
static void fs_info_clear_before_allocation(void)
{
    if (_fs.free_hint != FAT_NO_SECTOR)
        fatfs_set_fs_info_next_free_cluster();
}

int fatfs_add_free_space(uint32_t *end, uint32_t count)
{
    const uint32_t old_end = *end;
    uint32_t last = old_end, first_added = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t next;
        int found = fatfs_find_blank_cluster(_fs.root_cluster, &next);
        if (found)
            fs_info_clear_before_allocation();
        // Mark the new cluster first: a chain never points at a cluster that still reads free.
        if (!found || !fat_set_entry(next, fat_end_of_chain_mark()) || !fat_set_entry(last, next)) {
            // A partial extension would leave the chain longer than its file: it is undone.
            if (first_added) {
                fat_set_entry(old_end, fat_end_of_chain_mark());
                fatfs_free_chain(first_added);
            }
            return 0;
        }
        if (i == 0)
            first_added = next;
        last = next;
    }
    *end = first_added;
    return 1;
}

int fatfs_allocate_first_cluster(uint32_t *out)
{
    uint32_t c;
    if (!fatfs_find_blank_cluster(_fs.root_cluster, &c))
        return 0;
    fs_info_clear_before_allocation();
    if (!fat_set_entry(c, fat_end_of_chain_mark()))
        return 0;
    *out = c;
    return 1;
}

void fatfs_set_fs_info_next_free_cluster(void)
{
    if (!_fs.fat32)
        return;
    _fs.free_hint = FAT_NO_SECTOR;
    // Only a real FSInfo sector inside the reserved area is changed, never the boot sector.
    if (_fs.fsinfo_sector == 0 || _fs.fsinfo_sector >= g_reserved_sectors)
        return;
    fat_sector_buffer *b = fatfs_fat_read_sector(_fs.volume_start_sector + _fs.fsinfo_sector);
    if (!b)
        return;
    if (fat_get32(b->data) == 0x41615252u && fat_get32(b->data + 484) == 0x61417272u &&
        fat_get32(b->data + 508) == 0xAA550000u) {
        fat_put32(b->data + 492, 0xFFFFFFFFu);
        // The free count would be wrong after the first allocation: it is marked unknown.
        fat_put32(b->data + 488, 0xFFFFFFFFu);
        if (_fs.media_write)
            _fs.media_write(b->lba, b->data, 1);
    }
    b->lba = FAT_NO_SECTOR;
    b->dirty = 0;
}

void fatfs_guard_start(fat_chain_guard *guard, uint32_t first)
{
    guard->saved = first;
    guard->power = 1;
    guard->steps = 0;
}

int fatfs_follow_chain(uint32_t first, uint32_t links, uint32_t *out, uint32_t *links_done, fat_chain_guard *guard)
{
    fat_chain_guard own;
    if (!guard) {
        fatfs_guard_start(&own, first);
        guard = &own;
    }
    uint32_t cur = first;
    uint32_t done = 0;
    int res = 1;
    if (!fatfs_cluster_valid(first)) {
        res = -1;
    } else {
        // Brent's cycle detection: a looping chain is found within about twice its length; and
        // no chain has more links than the volume has clusters.
        const uint32_t limit = fatfs_cluster_count();
        while (done < links) {
            if (done >= limit) {
                res = -1;
                break;
            }
            uint32_t next = fatfs_find_next_cluster(cur);
            if (next == FAT_CHAIN_END) {
                res = 0;
                break;
            }
            if (!fatfs_cluster_valid(next) || next == guard->saved) {
                res = -1;
                break;
            }
            cur = next;
            done++;
            if (++guard->steps == guard->power) {
                guard->saved = cur;
                guard->power = guard->power < 0x80000000u ? guard->power << 1 : guard->power;
                guard->steps = 0;
            }
        }
    }
    if (out)
        *out = cur;
    if (links_done)
        *links_done = done;
    return res;
}

int fatfs_chain_last(uint32_t first, uint32_t *last)
{
    return fatfs_follow_chain(first, 0xFFFFFFFFu, last, nullptr) == 0;
}

void fatfs_free_chain(uint32_t first)
{
    // The FSInfo free count stops being true with the first cluster freed as well.
    if (_fs.fat32 && _fs.free_hint != FAT_NO_SECTOR && fatfs_cluster_valid(first))
        fatfs_set_fs_info_next_free_cluster();
    uint32_t c = first;
    // Freed entries read 0 afterwards, so even a looping chain stops where it closes.
    for (uint32_t n = 0; fatfs_cluster_valid(c) && n < fatfs_cluster_count(); n++) {
        uint32_t next = fatfs_find_next_cluster(c);
        fat_set_entry(c, 0);
        c = next;
    }
}

int fatfs_sector_reader(uint32_t cluster, uint32_t index)
{
    uint32_t lba;
    if (cluster != 0 || _fs.fat32) {
        if (index >= FAT_MAX_DIR_SECTORS || !fatfs_cluster_valid(cluster))
            return 0;
        uint32_t links = index / _fs.sectors_in_cluster;
        uint32_t from = cluster, from_links = 0;
        if (g_dir_walk_first == cluster && g_dir_walk_links <= links) {
            from = g_dir_walk_cluster;
            from_links = g_dir_walk_links;
        } else {
            fatfs_guard_start(&g_dir_walk_guard, cluster);
        }
        uint32_t reached;
        if (fatfs_follow_chain(from, links - from_links, &reached, nullptr, &g_dir_walk_guard) != 1) {
            dir_walk_forget();
            return 0;
        }
        g_dir_walk_first = cluster;
        g_dir_walk_links = links;
        g_dir_walk_cluster = reached;
        lba = fatfs_lba_of_cluster(reached, index % _fs.sectors_in_cluster);
    } else {
        if (index >= _fs.root_sectors)
            return 0;
        lba = _fs.volume_start_sector + _fs.root_start_offset + index;
    }
    if (_fs.dir_sector.lba == lba)
        return 1;
    if (!_fs.media_read(lba, _fs.dir_sector.data, 1)) {
        _fs.dir_sector.lba = FAT_NO_SECTOR;
        _fs.dir_sector.dirty = 0;
        return 0;
    }
    _fs.dir_sector.lba = lba;
    return 1;
}

int fatfs_write_dir_sector(void)
{
    if (!_fs.media_write || _fs.dir_sector.lba == FAT_NO_SECTOR)
        return 0;
    return _fs.media_write(_fs.dir_sector.lba, _fs.dir_sector.data, 1) ? 1 : 0;
}
