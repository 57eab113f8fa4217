// File operations: the pool of two open files, open, read, write, seek, flush, close and remove.
#include "fat_internal.h"

#include <limits.h>
#include <string.h>

namespace {

struct fat_file_list {
    fat_file *first;
    fat_file *last;
};

fat_file _files[2];
fat_file_list _free_file_list;
fat_file_list _open_file_list;

void list_append(fat_file_list *list, fat_file *f)
{
    f->next = nullptr;
    f->prev = list->last;
    if (list->last)
        list->last->next = f;
    else
        list->first = f;
    list->last = f;
}

void list_remove(fat_file_list *list, fat_file *f)
{
    if (f->prev)
        f->prev->next = f->next;
    else
        list->first = f->next;
    if (f->next)
        f->next->prev = f->prev;
    else
        list->last = f->prev;
    f->prev = f->next = nullptr;
}

int file_is_open(const fat_file *f)
{
    for (fat_file *o = _open_file_list.first; o; o = o->next) {
        if (o == f)
            return 1;
    }
    return 0;
}

uint8_t parse_mode(const char *mode)
{
    uint8_t flags = 0;
    for (const char *c = mode; *c; c++) {
        switch (*c) {
        case 'r': case 'R': flags |= MODE_READ; break;
        case 'w': case 'W': flags |= MODE_WRITE | MODE_CREATE; break;
        case 'a': case 'A': flags |= MODE_WRITE | MODE_APPEND | MODE_CREATE; break;
        case 'b': case 'B': flags |= MODE_BINARY; break;
        case '+':
            if (flags & MODE_READ)
                flags |= MODE_WRITE;
            else if (flags & MODE_WRITE)
                flags |= MODE_READ | MODE_CREATE;
            break;
        default: break;
        }
    }
    if (!_fs.media_write)
        flags &= (uint8_t)~(MODE_WRITE | MODE_APPEND | MODE_CREATE);
    return flags;
}

void file_reset(fat_file *f)
{
    f->first_cluster = 0;
    f->position = 0;
    f->length = 0;
    f->length_changed = 0;
    f->first_cluster_changed = 0;
    f->lookup_index = 0xFFFFFFFFu;
    f->lookup_cluster = 0xFFFFFFFFu;
    f->buffered_sector = FAT_NO_SECTOR;
    f->buffer_dirty = 0;
}

// A record from the pool with its path split; none when the pool is empty, the path is invalid
// or the same file is open already.
fat_file *file_take_for_path(const char *path)
{
    fat_file *f = _allocate_file();
    if (!f)
        return nullptr;
    memset(f->dir_path, 0, sizeof(f->dir_path));
    memset(f->file_name, 0, sizeof(f->file_name));
    if (fatfs_split_path(path, f->dir_path, f->file_name) != 0 || _check_file_open(f)) {
        _free_file(f);
        return nullptr;
    }
    return f;
}

// The cluster of file-relative cluster index i: 1 found; 0 when the chain ends first, with its
// last cluster and that cluster's index; -1 for a corrupt chain.
int file_cluster(fat_file *f, uint32_t i, uint32_t *cluster, uint32_t *last, uint32_t *last_index)
{
    if (i >= fatfs_cluster_count())
        return -1;
    if (f->lookup_index != 0xFFFFFFFFu && i == f->lookup_index) {
        *cluster = f->lookup_cluster;
        return 1;
    }
    uint32_t from = f->first_cluster, base = 0, links = i;
    fat_chain_guard guard;
    if (f->lookup_index != 0xFFFFFFFFu && i >= 1 && i == f->lookup_index + 1) {
        from = f->lookup_cluster;
        base = f->lookup_index;
        links = 1;
        guard = f->lookup_guard;
    } else {
        fatfs_guard_start(&guard, f->first_cluster);
    }
    uint32_t reached, done;
    int res = fatfs_follow_chain(from, links, &reached, &done, &guard);
    if (res == 1) {
        f->lookup_guard = guard;
        f->lookup_index = i;
        f->lookup_cluster = reached;
        *cluster = reached;
    } else if (res == 0) {
        *last = reached;
        *last_index = base + done;
    }
    return res;
}

// Removes a file's short entry and the long-name entries in front of it; 1 when the short entry's
// sector was written. Entries that share a sector go in one write, so a failed or interrupted
// write leaves no long-name part behind without its short entry, unless the group spans sectors.
int remove_entries(fat_file *f)
{
    uint32_t index, offset;
    if (!fatfs_find_short_entry(f->parent_cluster, f->short_name, &index, &offset))
        return 0;
    _fs.dir_sector.data[offset] = 0xE5;
    uint8_t checksum = fatfs_lfn_checksum(f->short_name);
    int32_t entry = (int32_t)(offset / FAT_DIR_ENTRY_SIZE) - 1;
    int short_written = 0;
    for (uint32_t n = 0; n < FAT_LFN_MAX_PARTS; n++, entry--) {
        if (entry < 0) {
            if (index == 0 || !fatfs_write_dir_sector())
                break;
            short_written = 1;
            if (!fatfs_sector_reader(f->parent_cluster, index - 1))
                return 1;
            index--;
            entry = FAT_ENTRIES_PER_SECTOR - 1;
        }
        uint8_t *e = _fs.dir_sector.data + entry * FAT_DIR_ENTRY_SIZE;
        if ((e[11] & 0x0F) != FAT_ATTR_LONG_NAME || e[0] == 0xE5 || e[13] != checksum)
            break;
        e[0] = 0xE5;
    }
    if (fatfs_write_dir_sector())
        return 1;
    return short_written;
}

} // namespace

void fl_init(void)
{
    _free_file_list.first = _free_file_list.last = nullptr;
    _open_file_list.first = _open_file_list.last = nullptr;
    for (fat_file &f : _files) {
        file_reset(&f);
        list_append(&_free_file_list, &f);
    }
    _filelib_init = 1;
}

fat_file *_allocate_file(void)
{
    fat_file *f = _free_file_list.first;
    if (!f)
        return nullptr;
    list_remove(&_free_file_list, f);
    list_append(&_open_file_list, f);
    return f;
}

void _free_file(fat_file *f)
{
    list_remove(&_open_file_list, f);
    list_append(&_free_file_list, f);
}

int _check_file_open(fat_file *file)
{
    for (fat_file *o = _open_file_list.first; o; o = o->next) {
        if (o != file && fatfs_compare_names(o->dir_path, file->dir_path) &&
            fatfs_compare_names(o->file_name, file->file_name))
            return 1;
    }
    return 0;
}

fat_file *_open_file(const char *path)
{
    fat_file *f = file_take_for_path(path);
    if (!f)
        return nullptr;
    f->parent_cluster = _fs.root_cluster;
    uint8_t e[FAT_DIR_ENTRY_SIZE];
    // Only files: an entry with the directory bit is never opened as one, whatever else it has.
    if ((f->dir_path[0] && !_open_directory(f->dir_path, f)) || !fatfs_get_file_entry(f->parent_cluster, f->file_name, e) ||
        !(e[11] & FAT_ATTR_ARCHIVE) || (e[11] & FAT_ATTR_DIRECTORY)) {
        _free_file(f);
        return nullptr;
    }
    file_reset(f);
    memcpy(f->short_name, e, 11);
    f->length = fat_get32(e + 28);
    f->first_cluster = fatfs_entry_cluster(e);
    fatfs_fat_purge();
    return f;
}

fat_file *fl_fopen(const char *path, const char *mode)
{
    if (!_filelib_init)
        fl_init();
    if (!_filelib_valid || !fatfs_volume_mounted() || !path || !mode || !mode[0])
        return nullptr;
    uint8_t flags = parse_mode(mode);
    fat_file *f = nullptr;
    if (flags & MODE_READ) {
        f = _open_file(path);
        if (f) {
            f->mode = flags;
            return f;
        }
    }
    if (!(flags & MODE_CREATE))
        return nullptr;
    f = file_take_for_path(path);
    if (f && _create_new_file(f)) {
        f->mode = flags;
        return f;
    }
    if (f)
        _free_file(f);
    if (!(flags & MODE_READ) && (flags & (MODE_WRITE | MODE_APPEND))) {
        f = _open_file(path);
        if (f)
            f->mode = flags;
        return f;
    }
    return nullptr;
}

namespace {

// The cluster of file-relative cluster index i for writing: a file without a cluster gets its
// first one, and a chain that ends before i grows by the clusters up to i. 1 done, 0 when the
// chain is corrupt or the volume is full.
int file_cluster_for_write(fat_file *file, uint32_t i, uint32_t *cluster)
{
    if (file->first_cluster == 0) {
        // An empty file made elsewhere has no cluster yet: it gets one, recorded at close.
        if (!fatfs_allocate_first_cluster(&file->first_cluster))
            return 0;
        file->first_cluster_changed = 1;
        file->lookup_index = file->lookup_cluster = 0xFFFFFFFFu;
    }
    uint32_t last, last_index;
    int res = file_cluster(file, i, cluster, &last, &last_index);
    if (res < 0)
        return 0;
    if (res == 0) {
        // The chain grows by the cluster this transfer needs (after the clusters of a gap, when
        // the chain was shorter than its file): a volume that fills up keeps no cluster that
        // holds no data, and the write stops exactly where the space ends.
        uint32_t gap = i - last_index - 1;
        uint32_t end = last;
        if (!fatfs_add_free_space(&end, gap + 1))
            return 0;
        if (fatfs_follow_chain(end, gap, cluster, nullptr) != 1)
            return 0;
        // The chain was extended past the walk so far: detection restarts from the new cluster.
        fatfs_guard_start(&file->lookup_guard, *cluster);
        file->lookup_index = i;
        file->lookup_cluster = *cluster;
    }
    return 1;
}

// Brings file sector s into sector_buf, writing buffered changes back first; 1 done. With
// `zeros_past_end`, a sector past the end of the file that cannot be read (it lies past the
// chain) is taken as zeros; a sector that holds file data and cannot be read always fails.
int file_load_sector(fat_file *file, uint32_t s, int zeros_past_end)
{
    if (s == file->buffered_sector)
        return 1;
    if (fl_fflush(file) != 0)
        return 0;
    if (_read_sectors(file, s, file->sector_buf, 1) != 1) {
        // A sector past the chain gets its cluster now: bytes are taken into the buffer only
        // when there is room for them on the medium.
        uint32_t cluster;
        if (!zeros_past_end || (uint64_t)s * FAT_SECTOR_SIZE < file->length ||
            !file_cluster_for_write(file, s / _fs.sectors_in_cluster, &cluster)) {
            file->buffered_sector = FAT_NO_SECTOR;
            return 0;
        }
        memset(file->sector_buf, 0, sizeof(file->sector_buf));
    }
    file->buffered_sector = s;
    file->buffer_dirty = 0;
    return 1;
}

} // namespace

uint32_t _read_sectors(fat_file *file, uint32_t sector, uint8_t *buffer, uint32_t count)
{
    uint32_t spc = _fs.sectors_in_cluster;
    uint32_t o = sector % spc;
    if (count > spc - o)
        count = spc - o;
    uint32_t cluster, last, last_index;
    if (count == 0 || file_cluster(file, sector / spc, &cluster, &last, &last_index) != 1)
        return 0;
    return _fs.media_read(fatfs_lba_of_cluster(cluster, o), buffer, count) ? count : 0;
}

uint32_t _write_sectors(fat_file *file, uint32_t sector, const uint8_t *data, uint32_t count)
{
    if (!_fs.media_write || count == 0)
        return 0;
    uint32_t spc = _fs.sectors_in_cluster;
    uint32_t o = sector % spc;
    uint32_t cut = count > spc - o ? spc - o : count;
    uint32_t cluster;
    if (!file_cluster_for_write(file, sector / spc, &cluster))
        return 0;
    return _fs.media_write(fatfs_lba_of_cluster(cluster, o), data, cut) ? cut : 0;
}

int fl_fread(void *buffer, uint32_t size, uint32_t count, fat_file *file)
{
    if (!_filelib_init)
        fl_init();
    if (!file || !buffer || !(file->mode & MODE_READ))
        return -1;
    uint64_t n = (uint64_t)size * count;
    if (n == 0)
        return 0;
    if (file->position >= file->length)
        return -1;
    if (n > file->length - file->position)
        n = file->length - file->position;
    if (n > INT_MAX)
        n = INT_MAX;
    uint8_t *out = (uint8_t *)buffer;
    uint32_t done = 0;
    while (done < n) {
        uint32_t rem = (uint32_t)n - done;
        if (file->position % FAT_SECTOR_SIZE || rem < FAT_SECTOR_SIZE) {
            if (!file_load_sector(file, file->position / FAT_SECTOR_SIZE, 0))
                break;
            uint32_t off = file->position % FAT_SECTOR_SIZE;
            uint32_t piece = FAT_SECTOR_SIZE - off < rem ? FAT_SECTOR_SIZE - off : rem;
            memcpy(out + done, file->sector_buf + off, piece);
            file->position += piece;
            done += piece;
        } else {
            if (fl_fflush(file) != 0)
                break;
            uint32_t got = _read_sectors(file, file->position / FAT_SECTOR_SIZE, out + done, rem / FAT_SECTOR_SIZE);
            if (got == 0)
                break;
            file->position += got * FAT_SECTOR_SIZE;
            done += got * FAT_SECTOR_SIZE;
        }
    }
    return (int)done;
}

int fl_fwrite(const void *data, uint32_t size, uint32_t count, fat_file *file)
{
    if (!_filelib_init)
        fl_init();
    if (!file || !data || !(file->mode & MODE_WRITE))
        return -1;
    if (file->mode & MODE_APPEND)
        file->position = file->length;
    uint64_t n = (uint64_t)size * count;
    if (n == 0)
        return 0;
    // A FAT file ends before 4 GiB.
    if (n > 0xFFFFFFFFu - file->position)
        n = 0xFFFFFFFFu - file->position;
    if (n > INT_MAX)
        n = INT_MAX;
    const uint8_t *in = (const uint8_t *)data;
    uint32_t done = 0;
    while (done < n) {
        uint32_t rem = (uint32_t)n - done;
        if (file->position % FAT_SECTOR_SIZE || rem < FAT_SECTOR_SIZE) {
            if (!file_load_sector(file, file->position / FAT_SECTOR_SIZE, 1))
                break;
            uint32_t off = file->position % FAT_SECTOR_SIZE;
            uint32_t piece = FAT_SECTOR_SIZE - off < rem ? FAT_SECTOR_SIZE - off : rem;
            memcpy(file->sector_buf + off, in + done, piece);
            file->buffer_dirty = 1;
            file->position += piece;
            done += piece;
        } else {
            if (file->buffered_sector != FAT_NO_SECTOR) {
                if (fl_fflush(file) != 0)
                    break;
                file->buffered_sector = FAT_NO_SECTOR;
            }
            uint32_t put = _write_sectors(file, file->position / FAT_SECTOR_SIZE, in + done, rem / FAT_SECTOR_SIZE);
            if (put == 0)
                break;
            file->position += put * FAT_SECTOR_SIZE;
            done += put * FAT_SECTOR_SIZE;
        }
    }
    if (file->position > file->length) {
        file->length = file->position;
        file->length_changed = 1;
    }
    return (int)done;
}

int fl_fseek(fat_file *file, long offset, int origin)
{
    if (!_filelib_init)
        fl_init();
    if (!file || origin < 0 || origin > 2 || (origin == 2 && offset != 0) || (origin == 0 && offset < 0))
        return -1;
    // Buffered changes must reach the medium before the buffer is given up.
    if (fl_fflush(file) != 0)
        return -1;
    file->buffered_sector = FAT_NO_SECTOR;
    if (origin == 0) {
        file->position = (unsigned long)offset < file->length ? (uint32_t)offset : file->length;
    } else if (origin == 1) {
        if (offset < 0) {
            unsigned long back = 0UL - (unsigned long)offset;
            file->position = back >= file->position ? 0 : file->position - (uint32_t)back;
        } else {
            uint64_t to = (uint64_t)file->position + (unsigned long)offset;
            file->position = to < file->length ? (uint32_t)to : file->length;
        }
    } else {
        file->position = file->length;
    }
    return 0;
}

uint32_t fl_fposition(fat_file *file)
{
    return file ? file->position : 0;
}

int fl_fflush(fat_file *file)
{
    if (!_filelib_init)
        fl_init();
    if (!file || !file->buffer_dirty)
        return 0;
    if (_write_sectors(file, file->buffered_sector, file->sector_buf, 1) != 1)
        return -1;
    file->buffer_dirty = 0;
    return 0;
}

void fl_fclose(fat_file *file)
{
    if (!_filelib_init)
        fl_init();
    if (!file || !file_is_open(file))
        return;
    fl_fflush(file);
    // An empty file owns no cluster: one allocated at creation and never written is given back.
    int release = (file->mode & MODE_WRITE) && _fs.media_write && file->length == 0 && file->first_cluster != 0;
    if (release) {
        file->first_cluster_changed = 1;
    }
    if ((file->length_changed || file->first_cluster_changed) && _fs.media_write) {
        uint32_t index, offset;
        if (fatfs_find_short_entry(file->parent_cluster, file->short_name, &index, &offset)) {
            uint8_t *e = _fs.dir_sector.data + offset;
            if (file->length_changed)
                fat_put32(e + 28, file->length);
            if (file->first_cluster_changed) {
                uint32_t first = release ? 0 : file->first_cluster;
                if (_fs.fat32)
                    fat_put16(e + 20, (uint16_t)(first >> 16));
                fat_put16(e + 26, (uint16_t)first);
            }
            if (fatfs_write_dir_sector() && release)
                fatfs_free_chain(file->first_cluster);
        }
    }
    file_reset(file);
    _free_file(file);
    fatfs_fat_purge();
}

int fl_remove(const char *path)
{
    if (!_filelib_init)
        fl_init();
    if (!_filelib_valid || !fatfs_volume_mounted() || !path)
        return -1;
    fat_file *f = _open_file(path);
    if (!f)
        return -1;
    f->mode = MODE_READ;
    // The entry goes first: a chain is freed only once no entry points at it any more.
    int removed = _fs.media_write && remove_entries(f);
    if (removed)
        fatfs_free_chain(f->first_cluster);
    fl_fclose(f);
    return removed ? 0 : -1;
}
