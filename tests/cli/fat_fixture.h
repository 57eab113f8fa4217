#pragma once
// FAT volumes for the tests, made by mkfs.fat and filled by mtools.
#include <random>
#include <string>
#include <vector>

#include "cli_test_util.h"

namespace tarn_cli_test {

inline std::string mtools(const std::string &tool, const std::string &vol, const std::string &args)
{
    return "MTOOLS_SKIP_CHECK=1 " + tool + " -i '" + vol + "' " + args;
}

// A FAT volume of the given size in KiB; fat_bits 16 or 32.
inline void make_fat_volume(const std::string &vol, unsigned kib, int fat_bits, const std::string &mkfs_extra = "")
{
    sh("rm -f '" + vol + "' && mkfs.fat -F " + std::to_string(fat_bits) + " " + mkfs_extra + " -C '" + vol + "' " +
       std::to_string(kib));
}

inline void fat_mkdir(const std::string &vol, const std::string &path)
{
    sh(mtools("mmd", vol, "'::" + path + "'"));
}

// Puts the bytes into the volume under path, through a host file in dir.
inline void fat_put(const std::string &vol, const std::string &path, const std::vector<uint8_t> &bytes,
                    const std::string &dir)
{
    std::string host = dir + "/put.bin";
    if (bytes.empty())
        sh("rm -f '" + host + "' && touch '" + host + "'");
    else
        ASSERT_TRUE(tarn_test::write_file(host, bytes.data(), bytes.size()));
    sh(mtools("mcopy", vol, "-o '" + host + "' '::" + path + "'"));
}

inline void fat_put_text(const std::string &vol, const std::string &path, const std::string &text,
                         const std::string &dir)
{
    fat_put(vol, path, std::vector<uint8_t>(text.begin(), text.end()), dir);
}

// The file's bytes, or nothing when it does not exist (*found tells which).
inline std::vector<uint8_t> fat_get(const std::string &vol, const std::string &path, const std::string &dir,
                                    bool *found)
{
    std::string host = dir + "/get.bin";
    unlink(host.c_str());
    *found = tarn_test::run(mtools("mcopy", vol, "'::" + path + "' '" + host + "'")) == 0;
    return *found ? tarn_test::read_file(host) : std::vector<uint8_t>();
}

inline std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(gen());
    return v;
}

} // namespace tarn_cli_test
