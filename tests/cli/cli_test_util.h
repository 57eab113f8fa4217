#pragma once
// Running the built tarncli and looking at the bytes of the images it works on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "test_util.h"

namespace tarn_cli_test {

// Runs tarncli with the given arguments (shell words); returns its exit status and its output.
inline int tarncli(const std::string &args, std::string *out = nullptr)
{
    return tarn_test::run(std::string(TARNCLI_BIN) + " " + args, out);
}

inline std::vector<uint8_t> read_at(const std::string &path, uint64_t offset, size_t len)
{
    std::vector<uint8_t> data(len);
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return {};
    ssize_t n = pread(fd, data.data(), len, static_cast<off_t>(offset));
    close(fd);
    data.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return data;
}

inline bool write_at(const std::string &path, uint64_t offset, const void *data, size_t len)
{
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0)
        return false;
    ssize_t n = pwrite(fd, data, len, static_cast<off_t>(offset));
    close(fd);
    return n == static_cast<ssize_t>(len);
}

inline uint64_t le64_at(const std::vector<uint8_t> &b, size_t off)
{
    uint64_t v = 0;
    memcpy(&v, b.data() + off, 8);
    return v;
}

// Passes when the shell command exits 0 (its output is shown otherwise).
inline void sh(const std::string &cmd)
{
    std::string out;
    ASSERT_EQ(tarn_test::run(cmd, &out), 0) << cmd << "\n" << out;
}

// sgdisk -v must find nothing wrong with either header or entry array.
inline void expect_gpt_clean(const std::string &dev)
{
    std::string out;
    int rc = tarn_test::run("sgdisk -v '" + dev + "'", &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("No problems found."), std::string::npos) << out;
}

inline void expect_contains(const std::string &text, const std::string &part)
{
    EXPECT_NE(text.find(part), std::string::npos) << "missing: " << part << "\nin:\n" << text;
}

// The head (first 34 sectors) and the tail (last 33 sectors) of a disk image, where its tables live.
inline std::vector<uint8_t> disk_tables(const std::string &img, uint64_t bytes)
{
    std::vector<uint8_t> t = read_at(img, 0, 17408);
    std::vector<uint8_t> tail = read_at(img, bytes - 16896, 16896);
    t.insert(t.end(), tail.begin(), tail.end());
    return t;
}

} // namespace tarn_cli_test

namespace tarn_cli_test {

// CRC-32 of IEEE 802.3, as GPT uses it.
inline uint32_t crc32_of(const uint8_t *p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

inline void write_u64_at(const std::string &img, uint64_t offset, uint64_t value)
{
    ASSERT_TRUE(write_at(img, offset, &value, sizeof(value)));
}

// Recomputes the entry-array CRC and the header CRC of the GPT header at header_lba, so that a
// changed field looks like a table written that way.
inline void gpt_reseal(const std::string &img, uint64_t header_lba)
{
    std::vector<uint8_t> h = read_at(img, header_lba * 512, 512);
    ASSERT_EQ(h.size(), 512u);
    uint32_t header_size, count, entry_size;
    memcpy(&header_size, h.data() + 12, 4);
    memcpy(&count, h.data() + 80, 4);
    memcpy(&entry_size, h.data() + 84, 4);
    ASSERT_TRUE(header_size >= 92 && header_size <= 512 && uint64_t(count) * entry_size <= 16384);
    std::vector<uint8_t> entries = read_at(img, le64_at(h, 72) * 512, size_t(count) * entry_size);
    uint32_t entries_crc = crc32_of(entries.data(), entries.size());
    memcpy(h.data() + 88, &entries_crc, 4);
    memset(h.data() + 16, 0, 4);
    uint32_t header_crc = crc32_of(h.data(), header_size);
    memcpy(h.data() + 16, &header_crc, 4);
    ASSERT_TRUE(write_at(img, header_lba * 512, h.data(), h.size()));
}

} // namespace tarn_cli_test
