// Directory look-up: entries, long names, and walking a path down to its directory.
#include "fat_internal.h"

#include <string.h>

namespace {

const uint8_t k_lfn_offsets[FAT_LFN_CHARS] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

int entry_is_long_name(const uint8_t *e)
{
    return (e[11] & 0x0F) == FAT_ATTR_LONG_NAME;
}

// The short name as up to 12 characters: 8, a separator, the extension without its padding
// blanks, so that a name with a one- or two-character extension (A.C, b.sh) is found.
void short_name_text(const uint8_t *e, char *out)
{
    memcpy(out, e, 8);
    size_t ext = 3;
    while (ext > 0 && e[8 + ext - 1] == ' ')
        ext--;
    out[8] = (ext == 0 || e[0] == '.') ? ' ' : '.';
    memcpy(out + 9, e + 8, ext);
    out[9 + ext] = '\0';
}

// Long-name parts collected in front of a short entry.
struct lfn_state {
    char parts[FAT_LFN_MAX_PARTS * FAT_LFN_CHARS + 1];
    int count;
    uint8_t checksum;
};

void lfn_take(lfn_state *s, const uint8_t *e)
{
    // Deleted long-name entries belong to no file.
    if (e[0] == 0xE5)
        return;
    int n = e[0] & 0x1F;
    if (n < 1 || n > FAT_LFN_MAX_PARTS)
        return;
    if (s->count == 0) {
        s->count = n;
        s->checksum = e[13];
    }
    char *part = s->parts + (n - 1) * FAT_LFN_CHARS;
    for (int i = 0; i < FAT_LFN_CHARS; i++) {
        uint8_t c = e[k_lfn_offsets[i]];
        part[i] = (char)(c == 0xFF ? ' ' : c);
    }
}

// Scans a directory for a name; hidden and system entries count only when asked.
int directory_find(uint32_t cluster, const char *name, uint8_t *entry, int include_hidden)
{
    lfn_state lfn;
    memset(&lfn, 0, sizeof(lfn));
    for (uint32_t index = 0; fatfs_sector_reader(cluster, index); index++) {
        for (int i = 0; i < FAT_ENTRIES_PER_SECTOR; i++) {
            const uint8_t *e = _fs.dir_sector.data + i * FAT_DIR_ENTRY_SIZE;
            if (entry_is_long_name(e)) {
                lfn_take(&lfn, e);
                continue;
            }
            int usable = include_hidden ? fatfs_entry_in_use(e) && e[11] != FAT_ATTR_VOLUME_ID
                                        : fatfs_entry_valid(e);
            if (usable) {
                char text[sizeof(lfn.parts)];
                // Long-name parts whose checksum does not match are left over from another entry.
                if (lfn.count != 0 && lfn.checksum == fatfs_lfn_checksum(e)) {
                    memcpy(text, lfn.parts, sizeof(text));
                    text[lfn.count * FAT_LFN_CHARS] = '\0';
                } else {
                    short_name_text(e, text);
                }
                if (fatfs_compare_names(text, name)) {
                    if (entry)
                        memcpy(entry, e, FAT_DIR_ENTRY_SIZE);
                    return 1;
                }
            }
            lfn.count = 0;
        }
    }
    return 0;
}

} // namespace

int fatfs_entry_in_use(const uint8_t *e)
{
    return !entry_is_long_name(e) && e[0] != 0x00 && e[0] != 0xE5;
}

int fatfs_entry_valid(const uint8_t *e)
{
    return fatfs_entry_in_use(e) && e[11] != FAT_ATTR_VOLUME_ID &&
           (e[11] & (FAT_ATTR_HIDDEN | FAT_ATTR_SYSTEM)) == 0;
}

uint32_t fatfs_entry_cluster(const uint8_t *e)
{
    // DIR_FstClusHI exists on FAT32 only: on FAT16 bytes 20-21 belong to nothing and may hold
    // anything another system left there.
    uint32_t high = _fs.fat32 ? (uint32_t)fat_get16(e + 20) << 16 : 0;
    return high | fat_get16(e + 26);
}

int fatfs_get_file_entry(uint32_t cluster, const char *name, uint8_t *entry)
{
    return directory_find(cluster, name, entry, 0);
}

int fatfs_name_taken(uint32_t cluster, const char *name)
{
    return directory_find(cluster, name, nullptr, 1);
}

int _open_directory(const char *dir_path, fat_file *file)
{
    uint32_t cluster = _fs.root_cluster;
    int levels = fatfs_total_path_levels(dir_path);
    for (int level = 0; level <= levels; level++) {
        char name[FAT_MAX_PATH];
        uint8_t e[FAT_DIR_ENTRY_SIZE];
        if (fatfs_get_substring(dir_path, level, name) != 0 || !fatfs_get_file_entry(cluster, name, e) ||
            !(e[11] & FAT_ATTR_DIRECTORY))
            return 0;
        cluster = fatfs_entry_cluster(e);
        // Cluster 0 would stand for the fixed root: a subdirectory always has a cluster of its own.
        if (!fatfs_cluster_valid(cluster))
            return 0;
    }
    file->parent_cluster = cluster;
    return 1;
}

namespace {

int directory_find_short(uint32_t cluster, const uint8_t *short_name, int include_hidden, uint32_t *index,
                         uint32_t *offset)
{
    for (uint32_t s = 0; fatfs_sector_reader(cluster, s); s++) {
        for (uint32_t i = 0; i < FAT_ENTRIES_PER_SECTOR; i++) {
            const uint8_t *e = _fs.dir_sector.data + i * FAT_DIR_ENTRY_SIZE;
            int usable = include_hidden ? fatfs_entry_in_use(e) : fatfs_entry_valid(e);
            if (usable && memcmp(e, short_name, 11) == 0) {
                if (index)
                    *index = s;
                if (offset)
                    *offset = i * FAT_DIR_ENTRY_SIZE;
                return 1;
            }
        }
    }
    return 0;
}

} // namespace

int fatfs_find_short_entry(uint32_t cluster, const uint8_t *short_name, uint32_t *index, uint32_t *offset)
{
    return directory_find_short(cluster, short_name, 0, index, offset);
}

int fatfs_short_name_in_use(uint32_t cluster, const uint8_t *short_name)
{
    return directory_find_short(cluster, short_name, 1, nullptr, nullptr);
}
