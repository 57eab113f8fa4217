#pragma once
// Helpers the suites share around shell commands: a word quoted for the shell, and the file
// behind a loop device.
#include <string>

#include "test_util.h"

namespace tarn_test {

// s as one single-quoted shell word, whatever it holds.
inline std::string quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// The file behind a loop device, as losetup reports it.
inline std::string loop_backing_file(const LoopDevice &loop)
{
    std::string out;
    run("losetup -n -O BACK-FILE " + loop.path(), &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

} // namespace tarn_test
