#pragma once
// Media for the FAT library in the tests: an image file (optionally behind a partition table
// that exists only in memory) or a buffer in memory, plus the mkfs.fat / mtools / fsck.fat calls.
#include "fat_internal.h"
#include "shell_helpers.h"
#include "test_util.h"

#include <string>
#include <vector>

namespace fat_test {

// Image file media. Sectors below g_part_start are served from g_front (a partition table).
inline int g_fd = -1;
inline uint32_t g_part_start = 0;
inline std::vector<uint8_t> g_front;
inline unsigned g_writes = 0;
// A sector that reads or writes with an error, as a bad spot of a medium does.
inline uint32_t g_unreadable_sector = FAT_NO_SECTOR;
inline uint32_t g_unwritable_sector = FAT_NO_SECTOR;

inline int file_read(uint32_t sector, uint8_t *buffer, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++, sector++, buffer += 512) {
        if (sector == g_unreadable_sector)
            return 0;
        if (sector < g_part_start) {
            memset(buffer, 0, 512);
            if ((uint64_t)sector * 512 < g_front.size())
                memcpy(buffer, g_front.data() + (size_t)sector * 512, 512);
            continue;
        }
        off_t at = (off_t)(sector - g_part_start) * 512;
        if (pread(g_fd, buffer, 512, at) != 512)
            return 0;
    }
    return 1;
}

inline int file_write(uint32_t sector, const uint8_t *buffer, uint32_t count)
{
    if (sector < g_part_start || (sector <= g_unwritable_sector && g_unwritable_sector - sector < count))
        return 0;
    g_writes++;
    off_t at = (off_t)(sector - g_part_start) * 512;
    return pwrite(g_fd, buffer, (size_t)count * 512, at) == (ssize_t)count * 512;
}

// Mounts an image file for the length of a scope.
class mounted_file {
public:
    mounted_file(const std::string &path, bool writable, uint32_t part_start = 0)
    {
        g_fd = open(path.c_str(), writable ? O_RDWR : O_RDONLY);
        g_part_start = part_start;
        g_writes = 0;
        fl_init();
        result_ = g_fd < 0 ? -100 : fl_attach_media(file_read, writable ? file_write : nullptr);
    }
    ~mounted_file()
    {
        fl_shutdown();
        if (g_fd >= 0)
            close(g_fd);
        g_fd = -1;
        g_part_start = 0;
        g_front.clear();
        g_unreadable_sector = FAT_NO_SECTOR;
        g_unwritable_sector = FAT_NO_SECTOR;
    }
    mounted_file(const mounted_file &) = delete;
    mounted_file &operator=(const mounted_file &) = delete;
    int result() const { return result_; }

private:
    int result_;
};

// Memory media.
inline std::vector<uint8_t> g_mem;

inline int mem_read(uint32_t sector, uint8_t *buffer, uint32_t count)
{
    if (((uint64_t)sector + count) * 512 > g_mem.size())
        return 0;
    memcpy(buffer, g_mem.data() + (size_t)sector * 512, (size_t)count * 512);
    return 1;
}

// Set to make every write of the memory media fail, as a medium pulled out would.
inline bool g_mem_writes_fail = false;

inline int mem_write(uint32_t sector, const uint8_t *buffer, uint32_t count)
{
    if (g_mem_writes_fail || ((uint64_t)sector + count) * 512 > g_mem.size())
        return 0;
    memcpy(g_mem.data() + (size_t)sector * 512, buffer, (size_t)count * 512);
    return 1;
}

// s as one shell word.
inline std::string shell_quoted(const std::string &s)
{
    return tarn_test::quote(s);
}

// mtools on an image file; the geometry check is skipped because the images have none.
inline int mtools(const std::string &args, std::string *out = nullptr)
{
    return tarn_test::run("MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0 " + args, out);
}

inline bool tools_present()
{
    return tarn_test::have_tool("mkfs.fat") && tarn_test::have_tool("fsck.fat") && tarn_test::have_tool("mcopy");
}

#define FAT_SKIP_WITHOUT_TOOLS()                                                    \
    do {                                                                            \
        if (!fat_test::tools_present())                                             \
            GTEST_SKIP() << "mkfs.fat, fsck.fat or mtools missing";                  \
    } while (0)

// A fresh volume in a sparse file: mkfs.fat with the given options.
inline bool make_volume(const std::string &path, unsigned long long bytes, const std::string &options)
{
    if (!tarn_test::make_sparse_file(path, bytes))
        return false;
    return tarn_test::run("mkfs.fat " + options + " " + shell_quoted(path) + " >/dev/null") == 0;
}

inline std::string mtype(const std::string &image, const std::string &path)
{
    std::string out;
    if (mtools("mtype -i " + shell_quoted(image) + " " + shell_quoted("::" + path), &out) != 0)
        return "<mtype failed>" + out;
    return out;
}

inline void expect_fsck_clean(const std::string &image)
{
    tarn_test::expect_checker_clean("fsck.fat -n " + shell_quoted(image));
}

inline std::vector<uint8_t> pattern(size_t n, unsigned seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        v[i] = (uint8_t)(x >> 16);
    }
    return v;
}

// Whole file through the library; "<missing>" when it does not open.
inline std::string lib_read(const std::string &path)
{
    fat_file *f = fl_fopen(path.c_str(), "rb");
    if (!f)
        return "<missing>";
    fl_fseek(f, 0, 2);
    uint32_t size = fl_fposition(f);
    fl_fseek(f, 0, 0);
    std::string data(size, '\0');
    int got = size ? fl_fread(&data[0], 1, size, f) : 0;
    fl_fclose(f);
    if (got != (int)size)
        return "<short read " + std::to_string(got) + ">";
    return data;
}

inline bool lib_write(const std::string &path, const std::string &data, const char *mode = "wb")
{
    fat_file *f = fl_fopen(path.c_str(), mode);
    if (!f)
        return false;
    int put = data.empty() ? 0 : fl_fwrite(data.data(), 1, (uint32_t)data.size(), f);
    fl_fclose(f);
    return put == (int)data.size();
}

} // namespace fat_test
