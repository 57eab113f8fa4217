// One run of the FAT library over an untrusted image (see fat_fuzz_entry.h).
#include "fat_fuzz_entry.h"

#include "fat_internal.h"

#include <array>
#include <string.h>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// 64 MiB, which is 131072 sectors of 512 bytes. Both callbacks fail for a sector at or beyond this
// limit, however small the input is.
const uint32_t k_medium_sectors = 64u * 1024 * 1024 / FAT_SECTOR_SIZE;
// Bytes read from one file at most: a corrupt length may claim 4 GiB.
const uint32_t k_read_limit = 256 * 1024;

// The input is only read; written sectors are kept in an overlay keyed by sector number, which
// takes precedence on reading. `data` is borrowed from the caller of fat_fuzz_one.
struct fuzz_medium {
    const uint8_t *data;
    size_t size;
    std::unordered_map<uint32_t, std::array<uint8_t, FAT_SECTOR_SIZE>> written;
};

fuzz_medium g_medium;

int medium_read(uint32_t sector, uint8_t *buffer, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++, sector++, buffer += FAT_SECTOR_SIZE) {
        if (sector >= k_medium_sectors)
            return 0;
        auto w = g_medium.written.find(sector);
        if (w != g_medium.written.end()) {
            memcpy(buffer, w->second.data(), FAT_SECTOR_SIZE);
            continue;
        }
        // Whatever the input does not cover reads as zeros. With an input of 700 bytes, sector 1
        // starts at 512, takes 188 bytes and leaves the other 324 zero.
        memset(buffer, 0, FAT_SECTOR_SIZE);
        uint64_t at = (uint64_t)sector * FAT_SECTOR_SIZE;
        if (at < g_medium.size) {
            size_t n = g_medium.size - at < FAT_SECTOR_SIZE ? (size_t)(g_medium.size - at) : FAT_SECTOR_SIZE;
            memcpy(buffer, g_medium.data + at, n);
        }
    }
    return 1;
}

int medium_write(uint32_t sector, const uint8_t *buffer, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++, sector++, buffer += FAT_SECTOR_SIZE) {
        if (sector >= k_medium_sectors)
            return 0;
        // The index operator creates the sector on its first write. Whole sectors are replaced, so
        // nothing has to be merged from the input.
        memcpy(g_medium.written[sector].data(), buffer, FAT_SECTOR_SIZE);
    }
    return 1;
}

void silent_print(const char *, ...) {}

// Names of the first entries of a directory, as paths under `prefix`.
void collect_names(uint32_t cluster, const std::string &prefix, std::vector<std::string> *files,
                   std::vector<std::string> *dirs)
{
    // Two sectors at most, so a corrupt directory chain cannot make this loop long.
    for (uint32_t index = 0; index < 2 && fatfs_sector_reader(cluster, index); index++) {
        for (int i = 0; i < FAT_ENTRIES_PER_SECTOR; i++) {
            const uint8_t *e = _fs.dir_sector.data + i * FAT_DIR_ENTRY_SIZE;
            if (!fatfs_entry_valid(e))
                continue;
            std::string name;
            // Builds the short name without its padding, so "GRUB    CFG" becomes "GRUB.CFG". A
            // zero byte turns into '_', because it would otherwise end the path early once it is
            // passed as a C string.
            for (int k = 0; k < 8 && e[k] != ' '; k++)
                name += e[k] ? (char)e[k] : '_';
            if (e[8] != ' ') {
                name += '.';
                for (int k = 8; k < 11 && e[k] != ' '; k++)
                    name += e[k] ? (char)e[k] : '_';
            }
            ((e[11] & FAT_ATTR_DIRECTORY) ? dirs : files)->push_back(prefix + name);
        }
    }
}

void read_file(const std::string &path)
{
    fat_file *f = fl_fopen(path.c_str(), "rb");
    if (!f)
        return;
    // The size is taken from the position after seeking to the end. The step back by 3 then tries
    // a relative seek, which in a shorter file aims before its start.
    fl_fseek(f, 0, 2);
    uint32_t size = fl_fposition(f);
    fl_fseek(f, -3, 1);
    fl_fseek(f, 0, 0);
    static uint8_t buf[8192];
    uint32_t total = 0;
    // The chunk sizes fall below, above and beside the sector size, so reads start at unaligned
    // positions too.
    const uint32_t chunks[] = {1, 700, 8192, 511, 4096};
    for (int i = 0; total < size && total < k_read_limit; i++) {
        int got = fl_fread(buf, 1, chunks[i % 5], f);
        if (got <= 0)
            break;
        total += (uint32_t)got;
    }
    // In a file that is long enough this read covers bytes 1000 to 1099 and so crosses the sector
    // boundary at 1024; in a shorter one it seeks past the end.
    fl_fseek(f, 1000, 0);
    fl_fread(buf, 1, 100, f);
    fl_fclose(f);
}

void exercise_writes(const std::vector<std::string> &files, const std::vector<std::string> &dirs)
{
    static uint8_t data[5000];
    for (size_t i = 0; i < sizeof(data); i++)
        data[i] = (uint8_t)(i * 7);
    const std::string where = dirs.empty() ? "/" : dirs[0] + "/";
    const std::string made[] = {where + "fuzz created file with a long name.bin", "/NEW.TXT"};
    for (const std::string &p : made) {
        fat_file *f = fl_fopen(p.c_str(), "wb");
        if (f) {
            fl_fwrite(data, 1, 100, f);
            fl_fwrite(data, 1, 3000, f);
            // Overwrites bytes 10 to 1033 of the 3100 just written, a range that begins and ends
            // inside a sector.
            fl_fseek(f, 10, 0);
            fl_fwrite(data, 1, 1024, f);
            fl_fclose(f);
        }
    }
    if (!files.empty()) {
        fat_file *f = fl_fopen(files[0].c_str(), "a");
        if (f) {
            fl_fwrite(data, 1, sizeof(data), f);
            fl_fclose(f);
        }
        // With a single file in the list, this removes the one that was just appended to.
        fl_remove(files.back().c_str());
    }
    fl_remove(made[0].c_str());
    read_file(made[1]);
}

} // namespace

// Runs in two passes: first without a write callback, to collect names and read files, then, if
// `writes` is set, attached again with one. The second pass uses the names found by the first, and
// the overlay is still empty when it starts.
void fat_fuzz_one(const uint8_t *data, size_t size, int writes)
{
    g_medium.data = data;
    g_medium.size = size;
    g_medium.written.clear();
    fl_set_print_hook(silent_print);

    fl_init();
    if (fl_attach_media(medium_read, nullptr) != 0)
        return;
    std::vector<std::string> files, dirs;
    collect_names(_fs.root_cluster, "/", &files, &dirs);
    // collect_names appends to `dirs` while this loop runs, hence the index instead of an
    // iterator. The prefix is a temporary string, so it stays valid when the vector reallocates.
    for (size_t i = 0; i < dirs.size() && i < 2; i++) {
        fat_file probe;
        if (_open_directory(dirs[i].c_str(), &probe))
            collect_names(probe.parent_cluster, dirs[i] + "/", &files, &dirs);
    }
    static const char *const fixed[] = {"/grub/grub.cfg", "/EFI/BOOT/grubx64_real.efi", "/EFI/BOOT/BOOTX64.EFI",
                                        "C:\\EFI\\BOOT\\BOOTIA32.EFI"};
    for (const char *p : fixed)
        read_file(p);
    for (size_t i = 0; i < files.size() && i < 8; i++)
        read_file(files[i]);
    fl_shutdown();

    if (!writes)
        return;
    fl_init();
    if (fl_attach_media(medium_read, medium_write) != 0)
        return;
    exercise_writes(files, dirs);
    fl_shutdown();
}
