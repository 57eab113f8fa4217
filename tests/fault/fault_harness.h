#pragma once
// Runs engine requests in a child process (the fault driver), with the fault library loaded or a
// SIGKILL at a chosen moment, and judges the disk afterwards with the probe and with tools this
// project did not write (sgdisk, sfdisk, fsck.exfat, fsck.fat).
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "disk.h"
#include "shell_helpers.h"
#include "test_util.h"
#include "worker_harness.h"

namespace tarn_fault {

using tarn_test::LoopDevice;
using tarn_test::loop_backing_file;
using tarn_test::TempDir;

const uint64_t kMiB = 1ULL << 20;

#ifdef TARN_CLI
const char *const kCli = TARN_CLI;
#else
const char *const kCli = "";
#endif

// What sgdisk -v (GPT) or sfdisk -V (MBR) says about the disk: "" when at least one table is
// intact.
inline std::string table_problems(const std::string &dev, int gpt)
{
    std::string out;
    if (!gpt)
        return tarn_test::run("sfdisk -V " + dev, &out) == 0 ? "" : "sfdisk -V: " + out;
    tarn_test::run("sgdisk -v " + dev, &out);
    bool main_ok = out.find("No problems found") != std::string::npos ||
                   (out.find("Main header: OK") != std::string::npos &&
                    out.find("Main partition table: OK") != std::string::npos);
    bool backup_ok = out.find("Backup header: OK") != std::string::npos &&
                     out.find("Backup partition table: OK") != std::string::npos;
    return main_ok || backup_ok ? "" : "no intact GPT: " + out;
}

// What the fault library is told (see fault_inject.c).
struct fault_plan {
    std::string call = "any"; // pwrite, write, fsync or any
    long nth = 0;             // 0: count only
    std::string mode = "fail";
    bool persist = false;
    int err = 0; // errno of a failing call, 0 for EIO
    bool trace = false; // list the counted calls in the run's trace
};

struct child_run {
    int status = -1;     // exit status, or -1 when killed
    bool killed = false; // ended by SIGKILL
    long calls = -1;     // counted calls (only when the child exited)
    long faults = -1;
    std::string output;
    std::string trace; // "<number> <call> <bytes>" lines, when asked for
};

// Why the preload tests cannot run in this build, or "".
inline std::string preload_unavailable_reason()
{
#ifdef TARN_FAULT_LIB
    return "";
#else
    return "the fault library is not built with sanitizers (it would intercept the sanitizer's own calls)";
#endif
}

inline std::string fault_lib()
{
#ifdef TARN_FAULT_LIB
    return TARN_FAULT_LIB;
#else
    return "";
#endif
}

inline std::string first_line_value(const std::string &text, const std::string &key)
{
    size_t at = text.find(key + "=");
    if (at == std::string::npos)
        return "";
    size_t end = text.find_first_of(" \n", at);
    return text.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

// Runs argv with the fault library watching device (when fault is given), killed after
// kill_after_us microseconds (when not negative), or with at_moment (given the child's process id) run at
// that time instead of the kill. The child's output goes to a file of dir.
inline child_run run_child(const std::vector<std::string> &argv, const std::string &device, const fault_plan *fault,
                           const TempDir &dir, long kill_after_us = -1,
                           const std::vector<std::string> &extra_env = {},
                           const std::function<void(pid_t)> &at_moment = nullptr)
{
    child_run r;
    std::string out_file = dir.file("child.out");
    std::string report = dir.file("fault.report");
    std::string trace = dir.file("fault.trace");
    unlink(report.c_str());
    unlink(trace.c_str());
    pid_t pid = fork();
    if (pid < 0)
        return r;
    if (pid == 0) {
        int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        if (fault && !fault_lib().empty()) {
            setenv("LD_PRELOAD", fault_lib().c_str(), 1);
            setenv("TARN_FAULT_PATH", device.c_str(), 1);
            setenv("TARN_FAULT_CALL", fault->call.c_str(), 1);
            setenv("TARN_FAULT_NTH", std::to_string(fault->nth).c_str(), 1);
            setenv("TARN_FAULT_MODE", fault->mode.c_str(), 1);
            setenv("TARN_FAULT_PERSIST", fault->persist ? "1" : "0", 1);
            if (fault->err)
                setenv("TARN_FAULT_ERRNO", std::to_string(fault->err).c_str(), 1);
            setenv("TARN_FAULT_REPORT", report.c_str(), 1);
            if (fault->trace)
                setenv("TARN_FAULT_TRACE", trace.c_str(), 1);
        }
        for (const std::string &kv : extra_env)
            putenv(strdup(kv.c_str()));
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    if (kill_after_us >= 0) {
        struct timespec ts = {kill_after_us / 1000000, (kill_after_us % 1000000) * 1000L};
        nanosleep(&ts, nullptr);
        if (at_moment)
            at_moment(pid);
        else
            kill(pid, SIGKILL);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        r.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.killed = WTERMSIG(status) == SIGKILL;
    }
    std::vector<unsigned char> out = tarn_test::read_file(out_file);
    r.output.assign(out.begin(), out.end());
    std::vector<unsigned char> tr = tarn_test::read_file(trace);
    r.trace.assign(tr.begin(), tr.end());
    std::vector<unsigned char> rep = tarn_test::read_file(report);
    std::string reps(rep.begin(), rep.end());
    if (!reps.empty()) {
        r.calls = atol(first_line_value(reps, "calls").c_str());
        r.faults = atol(first_line_value(reps, "faults").c_str());
    }
    return r;
}

// The calls of a trace worth a fault of their own: of every run of calls of the same kind and size
// (the 32 blocks of the EFI partition, the erase blocks of a region) the first, the middle and the
// last, and every other call. So each phase of a job is hit without repeating each of its blocks.
inline std::vector<long> phase_points(const std::string &trace)
{
    struct call {
        long n;
        std::string what;
    };
    std::vector<call> calls;
    size_t pos = 0;
    while (pos < trace.size()) {
        size_t end = trace.find('\n', pos);
        if (end == std::string::npos)
            end = trace.size();
        std::string line = trace.substr(pos, end - pos);
        size_t sp = line.find(' ');
        if (sp != std::string::npos)
            calls.push_back({atol(line.c_str()), line.substr(sp + 1)});
        pos = end + 1;
    }
    std::vector<long> points;
    for (size_t i = 0; i < calls.size();) {
        size_t j = i;
        while (j + 1 < calls.size() && calls[j + 1].what == calls[i].what)
            j++;
        for (size_t k : {i, (i + j) / 2, j})
            if (points.empty() || points.back() < calls[k].n)
                points.push_back(calls[k].n);
        i = j + 1;
    }
    return points;
}

// One engine request in the fault driver; the engine's log goes to dir/engine.log.
inline child_run run_engine_on(const std::string &name, const std::string &request, const fault_plan *fault,
                               const TempDir &dir, long kill_after_us = -1, const std::vector<std::string> &env = {},
                               const std::function<void(pid_t)> &at_moment = nullptr)
{
    return run_child({TARN_FAULT_DRIVER, TARN_PACKAGE_FIXTURE, dir.file("engine.log"), name, request}, "/dev/" + name,
                     fault, dir, kill_after_us, env, at_moment);
}

inline child_run run_engine(const LoopDevice &loop, const std::string &request, const fault_plan *fault,
                            const TempDir &dir, long kill_after_us = -1, const std::vector<std::string> &env = {},
                            const std::function<void(pid_t)> &at_moment = nullptr)
{
    return run_engine_on(loop.name(), request, fault, dir, kill_after_us, env, at_moment);
}

inline std::string engine_log(const TempDir &dir)
{
    std::vector<unsigned char> log = tarn_test::read_file(dir.file("engine.log"));
    return std::string(log.begin(), log.end());
}

inline std::string range_options(uint64_t offset, uint64_t length)
{
    return "-o " + std::to_string(offset) + " --sizelimit " + std::to_string(length);
}

// A loop device with random bytes beside the disk under test: no test may change it.
class Bystander {
public:
    explicit Bystander(const TempDir &dir) : file_(dir.file("bystander.img"))
    {
        tarn_test::run("head -c " + std::to_string(8 * kMiB) + " /dev/urandom > '" + file_ + "'");
        loop_ = std::make_unique<LoopDevice>(file_);
        if (loop_->ok())
            sum_ = range_sha256(loop_->path(), 0, 8 * kMiB);
    }
    bool ok() const { return loop_->ok() && sum_.size() == 64; }
    bool unchanged() const { return range_sha256(loop_->path(), 0, 8 * kMiB) == sum_; }

private:
    std::string file_;
    std::unique_ptr<LoopDevice> loop_;
    std::string sum_;
};

// The fixture the fault tests share: a directory of their own; skipped without loop devices and,
// unless needs_preload_ is cleared, without the fault library; a loop device beside the disk under
// test (the bystander) that must not change, unless watch_bystander_ is cleared. A test class sets
// the two in its constructor; one that extends SetUp calls this one first and stops when it
// skipped or failed.
class FaultFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        TARN_SKIP_WITHOUT_LOOP();
        if (needs_preload_) {
            std::string why = preload_unavailable_reason();
            if (!why.empty())
                GTEST_SKIP() << why;
        }
        if (watch_bystander_) {
            bystander_ = std::make_unique<Bystander>(dir_);
            ASSERT_TRUE(bystander_->ok());
        }
    }
    void TearDown() override
    {
        if (bystander_) {
            EXPECT_TRUE(bystander_->unchanged()) << "a device beside the one under test was written";
        }
    }
    // A fresh disk for one case (case.img): a copy of base, or an empty file of size bytes when base
    // is "".
    std::unique_ptr<LoopDevice> case_disk(const std::string &base, uint64_t size = 0)
    {
        std::string file = dir_.file("case.img");
        unlink(file.c_str());
        if (base.empty()) {
            EXPECT_TRUE(tarn_test::make_sparse_file(file, size));
        } else {
            EXPECT_EQ(tarn_test::run("cp --sparse=always " + tarn_test::quote(base) + " " + tarn_test::quote(file)), 0);
        }
        auto loop = std::make_unique<LoopDevice>(file);
        EXPECT_TRUE(loop->ok());
        return loop;
    }
    TempDir dir_;
    bool needs_preload_ = true;
    bool watch_bystander_ = true;
    std::unique_ptr<Bystander> bystander_;
};

// Whether length bytes at offset_a of a equal those at offset_b of b (files or devices).
inline bool ranges_equal(const std::string &a, uint64_t offset_a, const std::string &b, uint64_t offset_b,
                         uint64_t length)
{
    return tarn_test::run("cmp -s -i " + std::to_string(offset_a) + ":" + std::to_string(offset_b) + " -n " +
                          std::to_string(length) + " '" + a + "' '" + b + "'") == 0;
}

// The decoded images of the package fixture, for comparing what the engine wrote.
struct fixture_images {
    std::vector<unsigned char> stage1; // boot/core.img decoded
    std::string efi;                   // file of the EFI image as shipped (secure boot on)
};

inline const fixture_images &package_images()
{
    static fixture_images imgs;
    if (imgs.stage1.empty()) {
        static TempDir keep;
        std::string core = keep.file("core.img"), efi = keep.file("efi.img");
        tarn_test::run(std::string("xz -dc '") + TARN_PACKAGE_FIXTURE + "/boot/core.img.xz' > '" + core + "'");
        tarn_test::run(std::string("xz -dc '") + TARN_PACKAGE_FIXTURE + "/tarnwick/tarnwick.disk.img.xz' > '" + efi +
                       "'");
        imgs.stage1 = tarn_test::read_file(core);
        imgs.efi = efi;
    }
    return imgs;
}

// What is wrong with a disk that is to carry a complete, verified install (secure boot on, or off
// with secure_boot 0): "" when nothing, "not installed" when the probe does not take it for an
// installed disk.
inline std::string install_problems(const LoopDevice &loop, int secure_boot = 1)
{
    engine_use_disks({loop.name()});
    tarnwick_disk d = g_disk_list[0];
    if (!d.installed)
        return "not installed";
    std::string problems, out;
    if (strcmp(d.installed_ver, "9.9.9-test") != 0)
        problems += std::string("version <") + d.installed_ver + ">; ";
    if (d.installed_secure_boot != secure_boot)
        problems += "secure boot " + std::to_string(d.installed_secure_boot) + "; ";
    if (d.installed_partstyle) {
        tarn_test::run("sgdisk -v " + loop.path(), &out);
        if (out.find("No problems found") == std::string::npos)
            problems += "sgdisk -v: " + out + "; ";
    } else if (tarn_test::run("sfdisk -V " + loop.path(), &out) != 0) {
        problems += "sfdisk -V: " + out + "; ";
    }
    uint64_t part2 = d.part2_start_sector * 512;
    LoopDevice p1(loop_backing_file(loop), range_options(kMiB, part2 - kMiB));
    if (!p1.ok() || tarn_test::run("fsck.exfat -n " + p1.path(), &out) != 0)
        problems += "fsck.exfat -n: " + out + "; ";
    LoopDevice p2(loop_backing_file(loop), range_options(part2, 32 * kMiB));
    if (!p2.ok() || tarn_test::run("fsck.fat -n " + p2.path(), &out) != 0)
        problems += "fsck.fat -n: " + out + "; ";
    const fixture_images &imgs = package_images();
    if (secure_boot && !ranges_equal(loop.path(), part2, imgs.efi, 0, 32 * kMiB))
        problems += "partition 2 differs from the EFI image; ";
    std::vector<unsigned char> stage1 = imgs.stage1;
    uint64_t at = d.installed_partstyle ? 17408 : 512;
    if (d.installed_partstyle && stage1.size() > 500)
        stage1[500] = 35;
    if (read_bytes(loop.path(), at, stage1.size()) != std::vector<uint8_t>(stage1.begin(), stage1.end()))
        problems += "stage-1 image differs; ";
    return problems;
}

} // namespace tarn_fault
