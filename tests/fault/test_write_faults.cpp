// Install and update with one write, pwrite or flush of the disk going wrong: failing, coming up
// short, or silently dropped, once or from then on, at every position of the job's sequence of
// calls, so each phase (clearing, exFAT format, EFI partition, stage-1 image, table) is hit.
// Whatever happens, the disk is either complete and verified or plainly not installed (install),
// or keeps partition 1 byte for byte and is still an installed disk that a second update mends
// (update); a job that did not finish its work never says success; a loop device beside the disk
// under test never changes.
#include "fault_harness.h"

using namespace tarn_fault;

namespace {

const uint64_t kDisk = 96 * kMiB;

std::string install_json(const LoopDevice &loop, int gpt)
{
    return install_request(loop.name(), gpt, 1, 1);
}

class WriteFaults : public FaultFixture {
protected:
    // A fresh disk for one case: a copy of base (or an empty file with an old table of the style).
    std::unique_ptr<LoopDevice> fresh_disk(const std::string &base = "") { return case_disk(base, kDisk); }
};

// The disk before an install: empty for MBR; for GPT an earlier install without secure boot, so
// the job finds the style it is asked for and does not wait for the kernel to notice a change.
std::string install_base(const TempDir &dir, int gpt)
{
    std::string file = dir.file(gpt ? "old-gpt.img" : "old-mbr.img");
    if (access(file.c_str(), F_OK) == 0)
        return file;
    tarn_test::make_sparse_file(file, kDisk);
    if (gpt) {
        LoopDevice loop(file);
        child_run r = run_engine(loop, install_request(loop.name(), 1, 0, 1), nullptr, dir);
        EXPECT_EQ(r.status, 0) << engine_log(dir);
    }
    return file;
}

struct fault_case {
    std::string call;
    std::string mode;
    bool persist;
};

const fault_case kCases[] = {
    {"any", "fail", false},
    {"any", "drop", false},
    {"fsync", "fail", false},
    {"any", "short", true},
};
// A short write is retried, so short from then on ends as a failure at the same place; the
// update's cases stop at the first three.
const size_t kUpdateCases = 3;

std::string label(const fault_case &c, long nth, const std::string &what)
{
    return what + ": call " + std::to_string(nth) + " of kind " + c.call + " " + c.mode +
           (c.persist ? " from then on" : " once");
}

// The fault of case c at call nth.
fault_plan plan_of(const fault_case &c, long nth)
{
    fault_plan f;
    f.call = c.call;
    f.nth = nth;
    f.mode = c.mode;
    f.persist = c.persist;
    return f;
}

} // namespace

TEST_F(WriteFaults, InstallIsCompleteOrNotInstalledAndSaysSo)
{
    for (int gpt : {1, 0}) {
        std::string base = install_base(dir_, gpt);
        std::string style = gpt ? "GPT install" : "MBR install";
        // The undisturbed job: how many calls of each kind it makes on the disk.
        std::vector<long> points[2]; // any, fsync
        for (int k = 0; k < 2; k++) {
            auto loop = fresh_disk(base);
            fault_plan count;
            count.call = k == 0 ? "any" : "fsync";
            count.trace = true;
            child_run r = run_engine(*loop, install_json(*loop, gpt), &count, dir_);
            ASSERT_EQ(r.status, 0) << style << "\n" << r.output << engine_log(dir_);
            ASSERT_EQ(install_problems(*loop), "") << style;
            ASSERT_GT(r.calls, k == 0 ? 35 : 1) << style << ": fewer disk writes than the EFI partition alone takes";
            // Every flush gets its fault; of the writes, each phase's first, middle and last.
            points[k] = k == 0 ? phase_points(r.trace) : std::vector<long>();
            for (long n = 1; k == 1 && n <= r.calls; n++)
                points[k].push_back(n);
        }

        for (const fault_case &c : kCases) {
            for (long nth : points[c.call == "fsync" ? 1 : 0]) {
                std::string what = label(c, nth, style);
                auto loop = fresh_disk(base);
                fault_plan f = plan_of(c, nth);
                child_run r = run_engine(*loop, install_json(*loop, gpt), &f, dir_);
                ASSERT_TRUE(r.status == 0 || r.status == 1) << what << " crashed\n" << r.output;
                ASSERT_EQ(r.faults > 0 ? 1 : 0, 1) << what << ": the fault was never injected";
                std::string problems = install_problems(*loop);
                if (r.status == 0) {
                    EXPECT_EQ(problems, "") << what << ": success reported\n" << engine_log(dir_);
                } else {
                    // A job that failed before its first write leaves the earlier disk as it was.
                    bool unchanged = ranges_equal(loop->path(), 0, base, 0, kDisk);
                    EXPECT_TRUE(problems == "" || problems == "not installed" || unchanged) << what << ": " << problems;
                    EXPECT_NE(r.output.find("\"result\":\"failed\""), std::string::npos) << what << "\n" << r.output;
                }
            }
        }
    }
}

TEST_F(WriteFaults, UpdateKeepsPartitionOneAndCanBeRepeated)
{
    for (int gpt : {1, 0}) {
        std::string style = gpt ? "GPT update" : "MBR update";
        // An installed disk without secure boot, with a file on partition 1, data of another tool in
        // the reserve area, and a cleared EFI attribute or active flag, so every step of the update
        // has work to do.
        std::string base = dir_.file(gpt ? "installed-gpt.img" : "installed-mbr.img");
        uint64_t part2 = 0;
        std::vector<uint8_t> reserve(4096);
        for (size_t i = 0; i < reserve.size(); i++)
            reserve[i] = static_cast<uint8_t>(i * 13 + 7);
        {
            ASSERT_TRUE(tarn_test::make_sparse_file(base, kDisk));
            LoopDevice loop(base);
            ASSERT_TRUE(loop.ok());
            ASSERT_EQ(run_engine(loop, install_request(loop.name(), gpt, 0, 1), nullptr, dir_).status, 0)
                << engine_log(dir_);
            engine_use_disks({loop.name()});
            part2 = g_disk_list[0].part2_start_sector * 512;
            LoopDevice p1(base, range_options(kMiB, part2 - kMiB));
            std::string mnt = dir_.file("mnt"), out;
            mkdir(mnt.c_str(), 0755);
            ASSERT_EQ(tarn_test::run("mount.exfat-fuse " + p1.path() + " " + mnt, &out), 0) << out;
            int rc = tarn_test::run("head -c 2000000 /dev/urandom > " + mnt + "/a.iso && sync");
            tarn_test::run("umount " + mnt);
            ASSERT_EQ(rc, 0);
            int fd = open(loop.path().c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, reserve.data(), reserve.size(), 0xFF000), 4096);
            if (!gpt) {
                uint8_t inactive = 0;
                ASSERT_EQ(pwrite(fd, &inactive, 1, 446), 1);
            }
            ASSERT_EQ(fsync(fd), 0);
            close(fd);
            if (gpt) {
                ASSERT_EQ(tarn_test::run("sgdisk -A 2:clear:63 " + loop.path()), 0);
            }
        }
        auto p1_same = [&](const LoopDevice &loop) { return ranges_equal(loop.path(), kMiB, base, kMiB, part2 - kMiB); };

        std::vector<long> points[2]; // any, fsync
        for (int k = 0; k < 2; k++) {
            auto loop = fresh_disk(base);
            fault_plan count;
            count.call = k == 0 ? "any" : "fsync";
            count.trace = true;
            child_run r = run_engine(*loop, update_request(loop->name(), 1), &count, dir_);
            ASSERT_EQ(r.status, 0) << style << "\n" << r.output << engine_log(dir_);
            ASSERT_EQ(install_problems(*loop), "") << style;
            ASSERT_GT(r.calls, k == 0 ? 33 : 0) << style;
            // Every flush gets its fault; of the writes, each phase's first, middle and last.
            points[k] = k == 0 ? phase_points(r.trace) : std::vector<long>();
            for (long n = 1; k == 1 && n <= r.calls; n++)
                points[k].push_back(n);
        }

        for (size_t ci = 0; ci < kUpdateCases; ci++) {
            const fault_case &c = kCases[ci];
            for (long nth : points[c.call == "fsync" ? 1 : 0]) {
                std::string what = label(c, nth, style);
                auto loop = fresh_disk(base);
                fault_plan f = plan_of(c, nth);
                child_run r = run_engine(*loop, update_request(loop->name(), 1), &f, dir_);
                ASSERT_TRUE(r.status == 0 || r.status == 1) << what << " crashed\n" << r.output;
                ASSERT_GT(r.faults, 0) << what << ": the fault was never injected";
                if (r.status == 0) {
                    EXPECT_EQ(install_problems(*loop), "") << what << ": success reported\n" << engine_log(dir_);
                } else {
                    EXPECT_NE(r.output.find("\"result\":\"failed\""), std::string::npos) << what << "\n" << r.output;
                }
                EXPECT_TRUE(p1_same(*loop)) << what << ": partition 1 changed";
                engine_use_disks({loop->name()});
                EXPECT_EQ(g_disk_list[0].installed, 1) << what << ": no longer an installed disk";
                EXPECT_EQ(read_bytes(loop->path(), 0xFF000, 4096), reserve) << what << ": reserve data lost";

                // The same update again, undisturbed, mends whatever the fault left.
                child_run again = run_engine(*loop, update_request(loop->name(), 1), nullptr, dir_);
                EXPECT_EQ(again.status, 0) << what << ": the second update failed\n" << engine_log(dir_);
                EXPECT_EQ(install_problems(*loop), "") << what << " and a second update";
                EXPECT_TRUE(p1_same(*loop)) << what << ": partition 1 changed";
                EXPECT_EQ(read_bytes(loop->path(), 0xFF000, 4096), reserve) << what << ": reserve data lost";
                if (HasFailure())
                    return;
            }
        }
    }
}

// tarnwick-install runs the same jobs from a terminal: its exit status says failed for them too.
TEST_F(WriteFaults, TarnwickInstallExitsNonZeroOnEveryFailure)
{
#ifndef TARN_INSTALL_TOOL
    GTEST_SKIP() << "tarnwick-install is not built";
#else
    TempDir pkg;
    // The program lies in the package it runs from, as in build/package.
    ASSERT_EQ(tarn_test::run(std::string("cp -r '") + TARN_PACKAGE_FIXTURE + "/.' '" + pkg.path() + "' && cp '" +
                             TARN_INSTALL_TOOL + "' '" + pkg.path() + "/'"),
              0);
    struct Case {
        const char *name;
        const char *call;
        const char *mode;
        long nth; // 0: the last call of the undisturbed install
    } cases[] = {
        {"a write of the EFI partition fails", "pwrite", "fail", 20},
        {"the first flush fails", "fsync", "fail", 2},
        {"the table write is dropped", "pwrite", "drop", 0},
    };
    std::string base = install_base(dir_, 0);
    auto command = [&](const LoopDevice &loop) {
        return std::vector<std::string>{"/bin/sh", "-c",
                                        "cd '" + pkg.path() + "' && exec ./tarnwick-install install --device " +
                                            loop.path() + " --mbr --secure-boot --yes"};
    };
    fault_plan count;
    count.call = "pwrite";
    auto first = fresh_disk(base);
    child_run undisturbed = run_child(command(*first), first->path(), &count, dir_);
    ASSERT_EQ(undisturbed.status, 0) << undisturbed.output;
    ASSERT_EQ(install_problems(*first), "");
    for (const Case &c : cases) {
        auto loop = fresh_disk(base);
        fault_plan f;
        f.call = c.call;
        f.mode = c.mode;
        f.nth = c.nth ? c.nth : undisturbed.calls;
        child_run r = run_child(command(*loop), loop->path(), &f, dir_);
        EXPECT_GT(r.faults, 0) << c.name;
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.output;
        EXPECT_EQ(install_problems(*loop), "not installed") << c.name;
    }
#endif
}

// A stick whose write protection the kernel learns only at the first write: every write fails
// with EPERM. The user reads that the disk is write-protected and what to do; the log keeps the
// system's words.
TEST_F(WriteFaults, AWriteProtectedDiskIsNamedSoInTheUsersWords)
{
#ifndef TARN_INSTALL_TOOL
    GTEST_SKIP() << "tarnwick-install is not built";
#else
    TempDir pkg;
    ASSERT_EQ(tarn_test::run(std::string("cp -r '") + TARN_PACKAGE_FIXTURE + "/.' '" + pkg.path() + "' && cp '" +
                             TARN_INSTALL_TOOL + "' '" + pkg.path() + "/'"),
              0);
    for (const char *cmd : {"install --mbr --yes", "clean --yes"}) {
        SCOPED_TRACE(cmd);
        auto loop = fresh_disk();
        fault_plan f;
        f.call = "pwrite";
        f.nth = 1;
        f.persist = true;
        f.err = EPERM;
        std::vector<std::string> argv = {"/bin/sh", "-c",
                                         "cd '" + pkg.path() + "' && exec ./tarnwick-install " + cmd + " --device " +
                                             loop->path()};
        child_run r = run_child(argv, loop->path(), &f, dir_);
        EXPECT_GT(r.faults, 0) << r.output;
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find("failed: the disk is write-protected (read-only): nothing was written. Unlock it"),
                  std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("Operation not permitted"), std::string::npos) << r.output;
        std::vector<unsigned char> log = tarn_test::read_file(pkg.path() + "/log.txt");
        std::string text(log.begin(), log.end());
        EXPECT_NE(text.find("clearing 64 KiB at byte 0 failed: Operation not permitted"), std::string::npos);
    }
#endif
}

// Clean with one of its two zeroing writes dropped by the disk (reported as done, never made): the
// disk keeps that table, so clean must not report success; it reads back what it zeroed.
TEST_F(WriteFaults, CleanThatLostAWriteFails)
{
    std::string base = install_base(dir_, 1);
    for (long nth : {1, 2}) {
        SCOPED_TRACE("clean, write " + std::to_string(nth) + " dropped");
        auto loop = fresh_disk(base);
        fault_plan f;
        f.call = "pwrite";
        f.nth = nth;
        f.mode = "drop";
        child_run r = run_engine(*loop, clean_request(loop->name()), &f, dir_);
        EXPECT_EQ(r.faults, 1) << r.output;
        EXPECT_EQ(r.status, 1) << r.output << engine_log(dir_);
        EXPECT_NE(engine_log(dir_).find("cleared area read back differs"), std::string::npos) << engine_log(dir_);
    }
}
