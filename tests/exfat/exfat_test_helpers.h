#pragma once
// Helpers of the formatter's tests: the log captured in a temporary file, formatting a descriptor
// as the install does, little-endian fields, and the real counterparts (a loop device over the
// volume region, an exfat-fuse mount that is always undone, dump.exfat's boot sector fields).
#include "exfat_format.h"
#include "log.h"
#include "test_util.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace exfat_test {

const uint64_t kMiB = 1048576;
const uint64_t kGiB = 1073741824;
const uint64_t kTiB = 1099511627776;

// Points the log at a fresh file in dir for the lifetime of the object.
class LogCapture {
public:
    explicit LogCapture(const tarn_test::TempDir &dir) : path_(dir.file("log.txt"))
    {
        snprintf(saved_, sizeof(saved_), "%s", g_log_file);
        snprintf(g_log_file, sizeof(g_log_file), "%s", path_.c_str());
        unlink(path_.c_str());
    }
    ~LogCapture() { snprintf(g_log_file, sizeof(g_log_file), "%s", saved_); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::string text() const
    {
        std::vector<unsigned char> d = tarn_test::read_file(path_);
        return std::string(d.begin(), d.end());
    }
    bool has(const std::string &line) const { return text().find("] " + line + "\n") != std::string::npos; }
    void clear() const { unlink(path_.c_str()); }

private:
    std::string path_;
    char saved_[4096];
};

// The formatter's messages go to the log file, as the engine's do.
inline void log_to_syslog(void *, int level, const char *text)
{
    tarnwick_syslog_newline(level, "%s", text);
}

// A target of volume_bytes at byte 1048576 of fd whose messages go to the log file.
inline exfat_target syslog_target(int fd, int64_t volume_bytes, const char *path = "test-device")
{
    return exfat_target{fd, exfat_volume_start, volume_bytes, path, log_to_syslog, nullptr, nullptr};
}

// Formats volume_bytes at byte 1048576 of fd, writing the zeros itself.
inline int format_fd(int fd, uint64_t volume_bytes, int shift, const std::string &path = "test-device")
{
    exfat_target target = syslog_target(fd, static_cast<int64_t>(volume_bytes), path.c_str());
    return tarnwick_format_exfat(&target, shift);
}

inline uint64_t le(const std::vector<unsigned char> &d, size_t off, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = (v << 8) | (off + i < d.size() ? d[off + i] : 0);
    return v;
}

inline std::vector<unsigned char> read_at(int fd, uint64_t offset, size_t len)
{
    std::vector<unsigned char> d(len);
    ssize_t n = pread(fd, d.data(), len, static_cast<off_t>(offset));
    d.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return d;
}

// A loop device over the volume region (byte 1048576 on, volume_bytes long) of a file or device.
class VolumeLoop {
public:
    VolumeLoop(const std::string &backing, uint64_t volume_bytes)
    {
        std::string out;
        if (tarn_test::run("losetup -f --show -o 1048576 --sizelimit " + std::to_string(volume_bytes) + " '" +
                               backing + "'",
                           &out) == 0) {
            while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
                out.pop_back();
            if (out.rfind("/dev/loop", 0) == 0)
                dev_ = out;
        }
    }
    ~VolumeLoop()
    {
        if (!dev_.empty())
            tarn_test::run("losetup -d '" + dev_ + "'");
    }
    VolumeLoop(const VolumeLoop &) = delete;
    VolumeLoop &operator=(const VolumeLoop &) = delete;
    bool ok() const { return !dev_.empty(); }
    const std::string &path() const { return dev_; }

private:
    std::string dev_;
};

using tarn_test::FuseMount;

// The "name: value" lines of dump.exfat, by name.
inline std::map<std::string, std::string> dump_fields(const std::string &dev, std::string *raw)
{
    std::map<std::string, std::string> fields;
    tarn_test::run("dump.exfat '" + dev + "'", raw);
    std::istringstream in(*raw);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        size_t b = value.find_first_not_of(" \t");
        size_t e = value.find_last_not_of(" \t\r");
        fields[line.substr(0, colon)] = b == std::string::npos ? "" : value.substr(b, e - b + 1);
    }
    return fields;
}

} // namespace exfat_test
