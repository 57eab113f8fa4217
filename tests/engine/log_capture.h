#pragma once
// Points the engine's log at a temporary file for the duration of a test and reads it back
// without the time stamps.
#include <cstdio>
#include <string>
#include <vector>

#include "log.h"
#include "test_util.h"

class LogCapture {
public:
    LogCapture() { snprintf(g_log_file, sizeof(g_log_file), "%s", dir_.file("log.txt").c_str()); }
    // The log's text with every "[YYYY/MM/DD hh:mm:ss] " stamp removed.
    std::string messages() const
    {
        std::vector<unsigned char> d = tarn_test::read_file(dir_.file("log.txt"));
        std::string t(d.begin(), d.end()), out;
        for (size_t i = 0; i < t.size();) {
            if (t[i] == '[' && i + 22 <= t.size() && t[i + 5] == '/' && t[i + 20] == ']' && t[i + 21] == ' ') {
                i += 22;
                continue;
            }
            out += t[i++];
        }
        return out;
    }
    void clear() { remove(dir_.file("log.txt").c_str()); }

private:
    tarn_test::TempDir dir_;
};
