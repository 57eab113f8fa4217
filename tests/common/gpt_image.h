#pragma once
// Disk images with a GPT in shapes the partitioning tools do not make (entries of 256 bytes, 4096-
// byte sectors), written by make_gpt_image.py beside this file.
#include <string>

#include "test_util.h"

namespace tarn_test {

// parts: "FIRST:LAST:NAME" in the image's sectors, separated by blanks. true when it was written.
inline bool make_gpt_image(const std::string &path, unsigned long long size, unsigned sector_bytes,
                           unsigned entry_bytes, unsigned entry_count, const std::string &parts)
{
    std::string cmd = "python3 '" TARN_TEST_COMMON_DIR "/make_gpt_image.py' '" + path + "' " + std::to_string(size) +
                      " " + std::to_string(sector_bytes) + " " + std::to_string(entry_bytes) + " " +
                      std::to_string(entry_count) + " " + parts;
    return run(cmd) == 0;
}

} // namespace tarn_test
