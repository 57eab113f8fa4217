// Power cut in the middle of a job: the engine's child process is killed with SIGKILL at seeded
// moments, at least 50 per operation: right before or right after one of its disk writes or
// flushes (the fault library raises the signal there), and at times drawn from the length of an
// undisturbed run (a signal from outside, which can cut a large write part way). Afterwards an
// install leaves a disk that is complete or plainly not installed; an update leaves partition 1 and
// the reserve data byte for byte, the disk installed, and a second update mends it.
// TARN_FAULT_SEED=<n> draws other moments.
#include <chrono>
#include <random>

#include "fault_harness.h"

using namespace tarn_fault;

namespace {

const uint64_t kDisk = 96 * kMiB;
const int kMomentsPerStyle = 25; // two styles per operation

struct moment {
    long call;       // kill at this disk call (0: by time)
    bool after;      // after the call rather than before it
    long delay_ms;   // by time: after this long
    std::string text() const
    {
        if (call == 0)
            return "killed after " + std::to_string(delay_ms) + " ms";
        return std::string("killed ") + (after ? "after" : "before") + " disk call " + std::to_string(call);
    }
};

unsigned seed()
{
    const char *s = getenv("TARN_FAULT_SEED");
    return s ? static_cast<unsigned>(strtoul(s, nullptr, 10)) : 16u;
}

// count distinct moments: three of four at disk calls, the rest by time.
std::vector<moment> draw_moments(std::mt19937 &rng, long calls, long run_ms, int count)
{
    std::vector<moment> out;
    std::uniform_int_distribution<long> pick_call(1, calls);
    std::uniform_int_distribution<long> pick_ms(0, run_ms > 0 ? run_ms : 1);
    std::uniform_int_distribution<int> coin(0, 1);
    for (int guard = 0; static_cast<int>(out.size()) < count && guard < 100000; guard++) {
        moment m = {0, false, 0};
        if (static_cast<int>(out.size()) < count * 3 / 4) {
            m.call = pick_call(rng);
            m.after = coin(rng) == 1;
        } else {
            m.delay_ms = pick_ms(rng);
        }
        bool seen = false;
        for (const moment &o : out)
            seen = seen || (o.call == m.call && o.after == m.after && o.delay_ms == m.delay_ms);
        if (!seen)
            out.push_back(m);
    }
    return out;
}

class Kill : public FaultFixture {
protected:
    // An undisturbed run on a copy of base: its disk calls and its length.
    void measure(const std::string &base, const std::string &request_for, long *calls, long *run_ms)
    {
        auto loop = case_disk(base);
        fault_plan count;
        auto t0 = std::chrono::steady_clock::now();
        child_run r = run_engine(*loop, request(request_for, *loop), &count, dir_);
        *run_ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
        ASSERT_EQ(r.status, 0) << r.output << engine_log(dir_);
        ASSERT_EQ(install_problems(*loop), "");
        *calls = r.calls;
    }
    // The request of kind "install-gpt", "install-mbr" or "update" for a loop device.
    static std::string request(const std::string &kind, const LoopDevice &loop)
    {
        if (kind == "update")
            return update_request(loop.name(), 1);
        return install_request(loop.name(), kind == "install-gpt" ? 1 : 0, 1, 1);
    }
    child_run run_killed(const LoopDevice &loop, const std::string &kind, const moment &m)
    {
        if (m.call == 0)
            return run_engine(loop, request(kind, loop), nullptr, dir_, m.delay_ms * 1000);
        fault_plan f;
        f.nth = m.call;
        f.mode = m.after ? "kill-after" : "kill-before";
        return run_engine(loop, request(kind, loop), &f, dir_);
    }
};

} // namespace

TEST_F(Kill, InstallLeavesACompleteDiskOrNone)
{
    std::mt19937 rng(seed());
    for (int gpt : {1, 0}) {
        // Over an earlier install without secure boot (GPT) or an empty disk (MBR).
        std::string base = dir_.file(gpt ? "base-gpt.img" : "base-mbr.img");
        ASSERT_TRUE(tarn_test::make_sparse_file(base, kDisk));
        if (gpt) {
            LoopDevice loop(base);
            ASSERT_EQ(run_engine(loop, install_request(loop.name(), 1, 0, 1), nullptr, dir_).status, 0);
        }
        std::string kind = gpt ? "install-gpt" : "install-mbr";
        long calls = 0, run_ms = 0;
        measure(base, kind, &calls, &run_ms);
        if (HasFatalFailure())
            return;
        for (const moment &m : draw_moments(rng, calls, run_ms, kMomentsPerStyle)) {
            std::string what = kind + " " + m.text() + " (seed " + std::to_string(seed()) + ")";
            auto loop = case_disk(base);
            child_run r = run_killed(*loop, kind, m);
            std::string problems = install_problems(*loop);
            if (!r.killed) {
                // The job ended before the moment came: then it has to be a complete install.
                EXPECT_EQ(r.status, 0) << what << "\n" << r.output;
                EXPECT_EQ(problems, "") << what;
                continue;
            }
            bool unchanged = ranges_equal(loop->path(), 0, base, 0, kDisk);
            EXPECT_TRUE(problems == "" || problems == "not installed" || unchanged) << what << ": " << problems;
        }
    }
}

TEST_F(Kill, UpdateKeepsPartitionOneAndCanBeRepeated)
{
    std::mt19937 rng(seed() + 1);
    std::vector<uint8_t> reserve(4096);
    for (size_t i = 0; i < reserve.size(); i++)
        reserve[i] = static_cast<uint8_t>(i * 29 + 3);
    for (int gpt : {1, 0}) {
        std::string base = dir_.file(gpt ? "installed-gpt.img" : "installed-mbr.img");
        ASSERT_TRUE(tarn_test::make_sparse_file(base, kDisk));
        uint64_t part2 = 0;
        {
            LoopDevice loop(base);
            ASSERT_EQ(run_engine(loop, install_request(loop.name(), gpt, 0, 1), nullptr, dir_).status, 0);
            engine_use_disks({loop.name()});
            part2 = g_disk_list[0].part2_start_sector * 512;
            int fd = open(loop.path().c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, reserve.data(), reserve.size(), 0xFF000), 4096);
            ASSERT_EQ(fsync(fd), 0);
            close(fd);
            if (gpt) {
                ASSERT_EQ(tarn_test::run("sgdisk -A 2:clear:63 " + loop.path()), 0);
            }
        }
        long calls = 0, run_ms = 0;
        measure(base, "update", &calls, &run_ms);
        if (HasFatalFailure())
            return;
        std::string style = gpt ? "GPT update " : "MBR update ";
        for (const moment &m : draw_moments(rng, calls, run_ms, kMomentsPerStyle)) {
            std::string what = style + m.text() + " (seed " + std::to_string(seed()) + ")";
            auto loop = case_disk(base);
            child_run r = run_killed(*loop, "update", m);
            if (!r.killed) {
                EXPECT_EQ(r.status, 0) << what << "\n" << r.output;
            }
            EXPECT_TRUE(ranges_equal(loop->path(), kMiB, base, kMiB, part2 - kMiB)) << what << ": partition 1 changed";
            EXPECT_EQ(read_bytes(loop->path(), 0xFF000, 4096), reserve) << what << ": reserve data lost";
            std::string out;
            if (gpt) {
                // A cut while the backup is rewritten may leave the backup's header and entries of
                // two generations; the primary table, which the system and the probe read, is whole.
                tarn_test::run("sgdisk -v " + loop->path(), &out);
                bool primary_whole = out.find("No problems found") != std::string::npos ||
                                     (out.find("Main header: OK") != std::string::npos &&
                                      out.find("Main partition table: OK") != std::string::npos);
                EXPECT_TRUE(primary_whole) << what << "\n" << out;
            } else {
                EXPECT_EQ(tarn_test::run("sfdisk -V " + loop->path(), &out), 0) << what << "\n" << out;
            }
            engine_use_disks({loop->name()});
            EXPECT_EQ(g_disk_list[0].installed, 1) << what << ": no longer an installed disk";

            child_run again = run_engine(*loop, update_request(loop->name(), 1), nullptr, dir_);
            EXPECT_EQ(again.status, 0) << what << ": the second update failed\n" << engine_log(dir_);
            EXPECT_EQ(install_problems(*loop), "") << what << " and a second update";
            EXPECT_TRUE(ranges_equal(loop->path(), kMiB, base, kMiB, part2 - kMiB)) << what << ": partition 1 changed";
            EXPECT_EQ(read_bytes(loop->path(), 0xFF000, 4096), reserve) << what << ": reserve data lost";
            if (HasFailure())
                return;
        }
    }
}
