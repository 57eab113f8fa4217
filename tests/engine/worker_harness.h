#pragma once
// Drives install, update and clean through the dispatcher on loop devices, as the window does:
// one disk record filled for the loop device, the request sent, get_percent polled until the job
// ends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "disk.h"
#include "dispatcher.h"
#include "status.h"
#include "test_util.h"

inline std::string engine_call(const std::string &request)
{
    char reply[256] = "";
    tarnwick_func_handler(request.c_str(), reply);
    return reply;
}

// The disk table holds exactly the records of these loop devices, freshly probed.
inline void engine_use_disks(const std::vector<std::string> &names)
{
    if (!g_disk_list)
        tarnwick_disk_list_alloc();
    memset(g_disk_list, 0, sizeof(tarnwick_disk) * TARN_DISK_MAX);
    g_disk_num = 0;
    for (const std::string &n : names)
        tarnwick_get_disk_info(n.c_str(), &g_disk_list[g_disk_num++]);
}

struct engine_job {
    std::string reply;           // of the request
    std::string result;          // "success" or "failed" of get_percent at the end
    std::vector<uint32_t> steps; // progress values seen, in order, without repeats
};

// Sends a request that starts a worker and polls until the engine is idle again (at most 10 min).
inline engine_job engine_run_job(const std::string &request)
{
    engine_job job;
    job.reply = engine_call(request);
    if (job.reply != "{ \"result\" : \"success\" }")
        return job;
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    for (;;) {
        uint32_t p = g_current_progress.load();
        if (job.steps.empty() || job.steps.back() != p)
            job.steps.push_back(p);
        if (p == TARN_PROGRESS_IDLE)
            break;
        if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "job did not end: " << request;
            return job;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string percent = engine_call("{\"method\":\"get_percent\"}");
    job.result = percent.find("\"result\":\"success\"") != std::string::npos ? "success" : "failed";
    EXPECT_NE(percent.find("\"percent\":100}"), std::string::npos) << percent;
    return job;
}

inline std::string install_request(const std::string &disk, int gpt, int secure_boot, int align,
                                   const std::string &reserve = "0")
{
    return "{\"method\":\"install\",\"disk\":\"" + disk + "\",\"reserve_space\":\"" + reserve +
           "\",\"partstyle\":" + std::to_string(gpt) + ",\"secure_boot\":" + std::to_string(secure_boot) +
           ",\"align_4kb\":" + std::to_string(align) + "}";
}

inline std::string update_request(const std::string &disk, int secure_boot)
{
    return "{\"method\":\"update\",\"disk\":\"" + disk + "\",\"secure_boot\":" + std::to_string(secure_boot) + "}";
}

inline std::string clean_request(const std::string &disk)
{
    return "{\"method\":\"clean\",\"disk\":\"" + disk + "\"}";
}

// sha256 of a byte range of a device or file.
inline std::string range_sha256(const std::string &path, uint64_t offset, uint64_t length)
{
    std::string out;
    tarn_test::run("dd if='" + path + "' bs=4M iflag=skip_bytes,count_bytes skip=" + std::to_string(offset) +
                       " count=" + std::to_string(length) + " status=none | sha256sum",
                   &out);
    return out.substr(0, 64);
}

inline std::vector<uint8_t> read_bytes(const std::string &path, uint64_t offset, size_t length)
{
    std::vector<uint8_t> buf(length);
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return {};
    bool ok = fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 && fread(buf.data(), 1, length, f) == length;
    fclose(f);
    return ok ? buf : std::vector<uint8_t>();
}
