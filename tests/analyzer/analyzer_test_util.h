#pragma once
// Helpers of the analyzer tests: a writer of QEMU simple-trace files, running the boot-analyzer
// program with its two output streams kept apart, and small file helpers.
#include "report.h"
#include "shell_helpers.h"
#include "test_util.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace analyzer_test {

// Builds a simple-trace log (version 4 layout) in memory.
class trace_writer {
public:
    explicit trace_writer(uint64_t version = 4, uint64_t magic = 0xF2B177CB0AA429B4ull)
    {
        u64(0xFFFFFFFFFFFFFFFFull);
        u64(magic);
        u64(version);
    }
    void u64(uint64_t v)
    {
        for (int i = 0; i < 8; i++)
            bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    void u32(uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    void mapping(uint64_t id, const std::string &name)
    {
        mapping_with_length(id, static_cast<uint32_t>(name.size()), name);
    }
    void mapping_with_length(uint64_t id, uint32_t len, const std::string &name)
    {
        u64(0);
        u64(id);
        u32(len);
        bytes += name;
    }
    void event(uint64_t id, uint64_t ts, const std::string &args = "", uint32_t pid = 1, uint64_t type = 1)
    {
        event_with_length(id, ts, static_cast<uint32_t>(24 + args.size()), args, pid, type);
    }
    void event_with_length(uint64_t id, uint64_t ts, uint32_t len, const std::string &args,
                           uint32_t pid = 1, uint64_t type = 1)
    {
        u64(type);
        u64(id);
        u64(ts);
        u32(len);
        u32(pid);
        bytes += args;
    }
    std::string bytes;
};

// Everything a printer writes to its stream, as one string.
template <typename Print>
std::string captured(Print print)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    if (!f)
        return std::string();
    print(f);
    fclose(f);
    std::string out(buf, len);
    free(buf);
    return out;
}

inline std::string escaped(const std::string &text)
{
    return captured([&](FILE *f) { json_escape(f, text.c_str()); });
}

inline bool write_file(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(f);
}

inline std::string read_text(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline bool file_exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

using tarn_test::quote;

struct run_result {
    int status;
    std::string out;
    std::string err;
};

// Runs boot-analyzer with the given (already quoted) arguments, behind an optional command such
// as "timeout 20".
inline run_result run_analyzer(const std::string &args, const std::string &wrapper = "")
{
    tarn_test::TempDir tmp;
    std::string out_path = tmp.file("stdout"), err_path = tmp.file("stderr");
    std::string cmd = "{ " + wrapper + " " + quote(BOOT_ANALYZER) + " " + args + " >" + out_path + " 2>" +
                      err_path + "; }";
    run_result r;
    r.status = tarn_test::run(cmd);
    r.out = read_text(out_path);
    r.err = read_text(err_path);
    return r;
}

// True when python3's JSON reader accepts the file.
inline bool json_parses(const std::string &path, std::string *why)
{
    return tarn_test::run("python3 -m json.tool " + quote(path) + " >/dev/null", why) == 0;
}

} // namespace analyzer_test
