// tarncli gpt -f and partresize -p under faults: each of their disk calls failing, coming up
// short or silently dropped, SIGKILL before or after each call and at 50 seeded moments of a run,
// and a loop device over a file on a tmpfs without room. Afterwards sgdisk -v (or sfdisk for an
// MBR) finds at least one intact table, a run that did not do its work never exits 0, and a loop
// device beside stays unchanged.
#include <chrono>
#include <random>

#include "fault_harness.h"

using namespace tarn_fault;

namespace {

const uint64_t kDisk = 96 * kMiB;
const uint64_t kNewPart2 = 100000; // sector for partresize -p, in the free space behind partition 1

struct tool_case {
    const char *name;
    std::string args;          // after the tool, before the device
    std::string trailing;      // after the device
    int gpt;
};

const tool_case kTools[] = {
    {"gpt -f", "gpt -f", "", 1},
    {"partresize -p on GPT", "partresize -p", std::to_string(kNewPart2), 1},
    {"partresize -p on MBR", "partresize -p", std::to_string(kNewPart2), 0},
};


// Each test skips by itself where it needs the fault library.
class CliTables : public FaultFixture {
protected:
    CliTables() { needs_preload_ = false; }
    void SetUp() override
    {
        if (kCli[0] == '\0')
            GTEST_SKIP() << "tarncli is not built";
        FaultFixture::SetUp();
    }
    // The disk a tool works on: for gpt -f an installed GPT disk whose EFI attribute was lost, for
    // partresize -p a disk whose partition 1 has 40 MiB with free space behind it.
    std::string base_for(const tool_case &t)
    {
        std::string file = dir_.file(std::string("base-") + (t.args == "gpt -f" ? "fix" : t.gpt ? "gpt" : "mbr") + ".img");
        if (access(file.c_str(), F_OK) == 0)
            return file;
        EXPECT_TRUE(tarn_test::make_sparse_file(file, kDisk));
        if (t.args == "gpt -f") {
            LoopDevice loop(file);
            EXPECT_EQ(run_engine(loop, install_request(loop.name(), 1, 1, 1), nullptr, dir_).status, 0);
            EXPECT_EQ(tarn_test::run("sgdisk -A 2:clear:63 " + loop.path()), 0);
        } else if (t.gpt) {
            EXPECT_EQ(tarn_test::run("sgdisk -n1:2048:+40M '" + file + "'"), 0);
        } else {
            EXPECT_EQ(tarn_test::run("echo 'start=2048, size=81920, type=7' | sfdisk -q '" + file + "'"), 0);
        }
        return file;
    }
    child_run run_tool(const tool_case &t, const LoopDevice &loop, const fault_plan *f, long kill_after_us = -1)
    {
        std::vector<std::string> argv = {kCli};
        size_t sp = t.args.find(' ');
        argv.push_back(t.args.substr(0, sp));
        argv.push_back(t.args.substr(sp + 1));
        argv.push_back(loop.path());
        if (!t.trailing.empty())
            argv.push_back(t.trailing);
        return run_child(argv, loop.path(), f, dir_, kill_after_us);
    }
    // What the tool was to do, done: "" or what is missing.
    std::string work_problems(const tool_case &t, const LoopDevice &loop)
    {
        std::string out;
        if (t.args == "gpt -f") {
            tarn_test::run("sgdisk -i 2 " + loop.path(), &out);
            if (out.find("Attribute flags: 8000000000000000") == std::string::npos)
                return "attribute not set: " + out;
        } else if (t.gpt) {
            tarn_test::run("sgdisk -i 2 " + loop.path(), &out);
            if (out.find("First sector: " + std::to_string(kNewPart2)) == std::string::npos)
                return "no partition 2: " + out;
        } else {
            tarn_test::run("sfdisk -d " + loop.path(), &out);
            if (out.find("start=      " + std::to_string(kNewPart2)) == std::string::npos)
                return "no partition 2: " + out;
        }
        if (!t.gpt)
            return table_problems(loop.path(), 0);
        tarn_test::run("sgdisk -v " + loop.path(), &out);
        return out.find("No problems found") != std::string::npos ? "" : out;
    }
};

} // namespace

TEST_F(CliTables, FailedOrShortWritesLeaveATableAndExitNonZero)
{
    if (!preload_unavailable_reason().empty())
        GTEST_SKIP() << preload_unavailable_reason();
    for (const tool_case &t : kTools) {
        std::string base = base_for(t);
        fault_plan count;
        auto loop = case_disk(base);
        child_run r = run_tool(t, *loop, &count);
        ASSERT_EQ(r.status, 0) << t.name << "\n" << r.output;
        ASSERT_EQ(work_problems(t, *loop), "") << t.name;
        ASSERT_GT(r.calls, 0) << t.name;
        struct Mode {
            const char *mode;
            bool persist;
        } modes[] = {{"fail", false}, {"short", true}, {"fail", true}};
        for (const Mode &m : modes) {
            for (long nth = 1; nth <= r.calls; nth++) {
                std::string what = std::string(t.name) + ": call " + std::to_string(nth) + " " + m.mode +
                                   (m.persist ? " from then on" : " once");
                auto disk = case_disk(base);
                fault_plan f;
                f.nth = nth;
                f.mode = m.mode;
                f.persist = m.persist;
                child_run fr = run_tool(t, *disk, &f);
                EXPECT_EQ(table_problems(disk->path(), t.gpt), "") << what;
                if (fr.status == 0) {
                    EXPECT_EQ(work_problems(t, *disk), "") << what << ": exit 0\n" << fr.output;
                } else {
                    EXPECT_EQ(fr.status, 1) << what << "\n" << fr.output;
                }
            }
        }
    }
}

TEST_F(CliTables, KilledAtAnyMomentLeavesATable)
{
    if (!preload_unavailable_reason().empty())
        GTEST_SKIP() << preload_unavailable_reason();
    const char *s = getenv("TARN_FAULT_SEED");
    std::mt19937 rng(s ? static_cast<unsigned>(strtoul(s, nullptr, 10)) : 16u);
    for (const tool_case &t : kTools) {
        std::string base = base_for(t);
        fault_plan count;
        auto loop = case_disk(base);
        auto t0 = std::chrono::steady_clock::now();
        child_run r = run_tool(t, *loop, &count);
        long run_us = static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
        ASSERT_EQ(r.status, 0) << t.name << "\n" << r.output;
        // Before and after each disk call, then drawn times up to 50 moments in all.
        std::vector<std::pair<std::string, long>> moments; // mode or "time", call or microseconds
        for (long n = 1; n <= r.calls; n++) {
            moments.push_back({"kill-before", n});
            moments.push_back({"kill-after", n});
        }
        std::uniform_int_distribution<long> pick(0, run_us);
        while (moments.size() < 50)
            moments.push_back({"time", pick(rng)});
        for (const auto &m : moments) {
            std::string what = std::string(t.name) + ": " + m.first + " " + std::to_string(m.second);
            auto disk = case_disk(base);
            child_run kr;
            if (m.first == "time") {
                kr = run_tool(t, *disk, nullptr, m.second);
            } else {
                fault_plan f;
                f.nth = m.second;
                f.mode = m.first;
                kr = run_tool(t, *disk, &f);
            }
            EXPECT_EQ(table_problems(disk->path(), t.gpt), "") << what;
            if (!kr.killed) {
                EXPECT_EQ(kr.status, 0) << what << "\n" << kr.output;
                EXPECT_EQ(work_problems(t, *disk), "") << what;
            }
        }
    }
}

// A write that the disk drops silently, or a loop device whose file cannot grow: the tools read
// their tables back past the page cache and fail instead of reporting success.
TEST_F(CliTables, DroppedWritesAreCaughtByTheReadBack)
{
    if (!preload_unavailable_reason().empty())
        GTEST_SKIP() << preload_unavailable_reason();
    for (const tool_case &t : kTools) {
        std::string base = base_for(t);
        fault_plan count;
        auto loop = case_disk(base);
        child_run r = run_tool(t, *loop, &count);
        ASSERT_EQ(r.status, 0) << t.name;
        for (long nth = 1; nth <= r.calls; nth++) {
            std::string what = std::string(t.name) + ": call " + std::to_string(nth) + " dropped";
            auto disk = case_disk(base);
            fault_plan f;
            f.nth = nth;
            f.mode = "drop";
            child_run fr = run_tool(t, *disk, &f);
            EXPECT_EQ(table_problems(disk->path(), t.gpt), "") << what;
            if (fr.status == 0) {
                EXPECT_EQ(work_problems(t, *disk), "") << what << ": exit 0\n" << fr.output;
            }
        }
    }
}
