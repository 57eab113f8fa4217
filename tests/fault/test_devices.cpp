// Devices that go bad under a job: read-only, filling up (a loop device over a file on a small
// tmpfs, whose writes the loop driver cannot place), vanishing (the loop device detached, or its
// file emptied, between the refresh and the request and during the job), mounted and busy, and
// device-mapper error targets where the kernel has them. None of these needs the fault library, so
// they also run under the sanitizers.
#include <sys/mount.h>

#include "fault_harness.h"

using namespace tarn_fault;

namespace {

const uint64_t kDisk = 96 * kMiB;
// Odd on purpose: a loop device that another program attached under a freed number is not
// taken for this one by its size.
const uint64_t kOddDisk = 99 * kMiB + 7 * 512;

// A tmpfs of a given size mounted for the test and unmounted at the end of the scope.
class SmallTmpfs {
public:
    SmallTmpfs(const std::string &dir, uint64_t bytes) : dir_(dir)
    {
        mkdir(dir.c_str(), 0755);
        mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
    }
    ~SmallTmpfs()
    {
        if (mounted_)
            umount2(dir_.c_str(), MNT_DETACH);
    }
    bool ok() const { return mounted_; }
    bool resize(uint64_t bytes)
    {
        return mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, ("size=" + std::to_string(bytes)).c_str()) == 0;
    }

private:
    std::string dir_;
    bool mounted_ = false;
};

// A loop device that the test may detach itself while a job runs; detached at the end only if
// the test did not, so a number freed and taken by another program is never touched.
class OwnLoop {
public:
    explicit OwnLoop(const std::string &file)
    {
        std::string out;
        if (tarn_test::run("losetup -f --show '" + file + "'", &out) == 0 && out.rfind("/dev/loop", 0) == 0)
            path_ = out.substr(0, out.find('\n'));
    }
    ~OwnLoop() { detach(); }
    OwnLoop(const OwnLoop &) = delete;
    OwnLoop &operator=(const OwnLoop &) = delete;
    void detach()
    {
        if (!path_.empty())
            tarn_test::run("losetup -d " + path_);
        path_.clear();
    }
    bool ok() const { return !path_.empty(); }
    std::string name() const { return path_.substr(5); }

private:
    std::string path_;
};

// Device faults come from the devices themselves (read-only loops, vanishing loops), not from the
// fault library.
class Devices : public FaultFixture {
protected:
    Devices() { needs_preload_ = false; }
    // An installed disk file (no secure boot), made once per test.
    std::string installed(uint64_t bytes = kDisk)
    {
        std::string file = dir_.file("installed-" + std::to_string(bytes) + ".img");
        if (access(file.c_str(), F_OK) == 0)
            return file;
        EXPECT_TRUE(tarn_test::make_sparse_file(file, bytes));
        LoopDevice loop(file);
        EXPECT_EQ(run_engine(loop, install_request(loop.name(), 1, 0, 1), nullptr, dir_).status, 0)
            << engine_log(dir_);
        return file;
    }
    bool same_file(const std::string &a, const std::string &b)
    {
        return tarn_test::run("cmp -s '" + a + "' '" + b + "'") == 0;
    }
    // One case of VanishingDeviceFailsAndIsNeverMistakenForAnother; false when the device was to
    // vanish during the job and the job could not be stopped before it read back what it wrote (or
    // did not start, the disk being held by another program).
    bool vanishing_case(const std::string &base, const char *name, const std::string &kind, bool detach,
                        bool during_job)
    {
        // A file of its own each time: a loop device of the last case that the kernel has not
        // detached yet (someone held it open) must not share this one's backing file.
        std::string file = dir_.file("vanish-" + std::to_string(++vanish_files_) + ".img");
        EXPECT_EQ(tarn_test::run("cp --sparse=always '" + base + "' '" + file + "'"), 0);
        OwnLoop loop(file);
        EXPECT_TRUE(loop.ok()) << name;
        if (!loop.ok())
            return true;
        std::string dev = loop.name();
        std::string request = kind == "install" ? install_request(dev, 1, 1, 1) : update_request(dev, 1);
        bool unbound = true;
        auto vanish = [&] {
            if (detach) {
                loop.detach();
                // The kernel defers the detach while anyone (udev's probe, say, or the stopped job)
                // holds the device open; only a device that is really gone before the request tests
                // the refusal.
                std::string bound = "/sys/block/" + dev + "/loop/backing_file";
                for (int i = 0; !during_job && i < 300 && access(bound.c_str(), F_OK) == 0; i++)
                    usleep(10000);
                unbound = access(bound.c_str(), F_OK) != 0;
            } else {
                tarn_test::run("truncate -s 0 '" + file + "' && losetup -c /dev/" + dev);
            }
        };
        child_run r;
        bool landed = true;
        if (during_job) {
            // While the job writes the EFI partition: once it has logged that step (waited for,
            // bounded) the job is stopped, and it goes on only when the device is gone. It must
            // still be ahead of its read-back then, or the case tests nothing.
            unlink(dir_.file("engine.log").c_str());
            auto vanish_when_writing = [&](pid_t job) {
                bool seen = false, ended = false;
                for (int i = 0; i < 120000 && !seen && !ended; i++) {
                    seen = engine_log(dir_).find("Formatting part2 EFI") != std::string::npos;
                    siginfo_t end = {};
                    ended = !seen && waitid(P_PID, static_cast<id_t>(job), &end, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                            end.si_pid == job;
                    if (!seen && !ended)
                        usleep(1000);
                }
                if (!seen) {
                    // A job refused because another program held the disk just then (another
                    // test's engine looking at a stale name that is now this disk's) is made again.
                    std::string log = engine_log(dir_);
                    bool held = ended && log.find("is in use by a mounted file system or another program") !=
                                             std::string::npos;
                    EXPECT_TRUE(held) << name << ": the job never reached the EFI partition\n" << log;
                    landed = !held;
                    return;
                }
                siginfo_t info = {};
                kill(job, SIGSTOP);
                // Until it has stopped (or ended): its log then tells how far it came.
                while (waitid(P_PID, static_cast<id_t>(job), &info, WSTOPPED | WEXITED | WNOWAIT) < 0 && errno == EINTR) {
                }
                landed = info.si_code == CLD_STOPPED &&
                         engine_log(dir_).find("Checking part2 efi data") == std::string::npos;
                if (landed)
                    vanish();
                kill(job, SIGCONT);
            };
            r = run_engine_on(dev, request, nullptr, dir_, 0, {}, vanish_when_writing);
            if (!landed)
                return false;
        } else {
            std::string go = dir_.file("go");
            unlink(go.c_str());
            unlink((go + ".ready").c_str());
            std::thread changer([&] {
                for (int i = 0; i < 3000 && access((go + ".ready").c_str(), F_OK) != 0; i++)
                    usleep(10000);
                vanish();
                tarn_test::write_file(go, "", 0);
            });
            r = run_engine_on(dev, request, nullptr, dir_, -1, {"TARN_DRIVER_PAUSE=" + go});
            changer.join();
        }
        std::string log = engine_log(dir_);
        if (r.status == 0) {
            // The job held the device to its end (a detached loop device lives until it is closed):
            // then it must have written the whole disk.
            EXPECT_TRUE(detach && (during_job || !unbound)) << name << "\n" << r.output << log;
            LoopDevice check(file);
            EXPECT_EQ(install_problems(check), "") << name;
        } else {
            EXPECT_EQ(r.status, 1) << name << "\n" << r.output;
        }
        if (!during_job && unbound) {
            EXPECT_NE(r.output.find("failed"), std::string::npos) << name << "\n" << r.output;
            EXPECT_NE(log.find("changed since it was probed"), std::string::npos) << name << "\n" << log;
        }
        return true;
    }
    int vanish_files_ = 0;
};

// Whether the disk in file is taken for an installed one.
bool probed_installed(const std::string &file)
{
    LoopDevice loop(file, "-r");
    engine_use_disks({loop.name()});
    return g_disk_list[0].installed == 1;
}

} // namespace

TEST_F(Devices, ReadOnlyDeviceRefusesEveryRequestAndStaysAsItWas)
{
    std::string base = installed();
    std::string copy = dir_.file("ro.img");
    ASSERT_EQ(tarn_test::run("cp --sparse=always '" + base + "' '" + copy + "'"), 0);
    LoopDevice loop(copy, "-r");
    ASSERT_TRUE(loop.ok());
    for (const std::string &request : {install_request(loop.name(), 0, 1, 1), update_request(loop.name(), 1),
                                       clean_request(loop.name())}) {
        child_run r = run_engine(loop, request, nullptr, dir_);
        EXPECT_EQ(r.status, 1) << request << "\n" << r.output;
        EXPECT_NE(r.output.find("failed"), std::string::npos) << request << "\n" << r.output;
        EXPECT_TRUE(same_file(base, copy)) << request;
    }
}

TEST_F(Devices, FullTmpfsFailsTheJobAndNeverPassesForInstalled)
{
    // The loop driver places writes into the file as the tmpfs has room; what does not fit fails
    // at the flush or the read-back. Sizes that run out in the exFAT volume, the EFI partition and
    // just before the stage-1 image.
    struct Case {
        const char *name;
        uint64_t room;
    } cases[] = {{"no room for the volume", 128 * 1024}, {"room for half the EFI partition", 18 * kMiB},
                 {"room for the EFI partition, not the stage-1 image", 32 * kMiB + 512 * 1024}};
    for (const Case &c : cases) {
        SmallTmpfs fs(dir_.file("small"), c.room);
        if (!fs.ok())
            GTEST_SKIP() << "cannot mount a tmpfs here";
        std::string file = dir_.file("small/disk.img");
        ASSERT_TRUE(tarn_test::make_sparse_file(file, kDisk));
        {
            LoopDevice loop(file);
            ASSERT_TRUE(loop.ok());
            child_run r = run_engine(loop, install_request(loop.name(), 0, 1, 1), nullptr, dir_);
            EXPECT_EQ(r.status, 1) << c.name << "\n" << r.output << engine_log(dir_);
            EXPECT_NE(r.output.find("\"result\":\"failed\""), std::string::npos) << c.name << "\n" << r.output;
        }
        EXPECT_FALSE(probed_installed(file)) << c.name;
    }

    // An update that needs more room than the tmpfs has left: partition 1 stays, and once the
    // tmpfs is larger a second update succeeds.
    std::string base = installed();
    SmallTmpfs fs(dir_.file("small-update"), 64 * kMiB);
    ASSERT_TRUE(fs.ok());
    std::string file = dir_.file("small-update/disk.img");
    ASSERT_EQ(tarn_test::run("cp --sparse=always '" + base + "' '" + file + "'"), 0);
    std::string out;
    tarn_test::run("du -B1 '" + file + "' | cut -f1", &out);
    ASSERT_TRUE(fs.resize(std::stoull(out) + 64 * 1024));
    LoopDevice loop(file);
    ASSERT_TRUE(loop.ok());
    engine_use_disks({loop.name()});
    uint64_t part2 = g_disk_list[0].part2_start_sector * 512;
    child_run r = run_engine(loop, update_request(loop.name(), 1), nullptr, dir_);
    EXPECT_EQ(r.status, 1) << r.output << engine_log(dir_);
    EXPECT_TRUE(ranges_equal(loop.path(), kMiB, base, kMiB, part2 - kMiB)) << "partition 1 changed";
    EXPECT_TRUE(probed_installed(file));
    ASSERT_TRUE(fs.resize(kDisk + 4 * kMiB));
    r = run_engine(loop, update_request(loop.name(), 1), nullptr, dir_);
    EXPECT_EQ(r.status, 0) << r.output << engine_log(dir_);
    EXPECT_EQ(install_problems(loop), "");
    EXPECT_TRUE(ranges_equal(loop.path(), kMiB, base, kMiB, part2 - kMiB)) << "partition 1 changed";
}

TEST_F(Devices, VanishingDeviceFailsAndIsNeverMistakenForAnother)
{
    std::string base = installed(kOddDisk);
    struct Case {
        const char *name;
        const char *request; // install or update
        bool detach;         // detach the loop device, else empty its file
        bool during_job;     // else between the refresh and the request
    } cases[] = {
        {"detached before an install", "install", true, false},
        {"emptied before an update", "update", false, false},
        {"detached during an install", "install", true, true},
        {"emptied during an install", "install", false, true},
        {"emptied during an update", "update", false, true},
    };
    for (const Case &c : cases) {
        // A job stopped too late (it had begun to read back the EFI partition) tests nothing: the
        // case is made again, a bounded number of times.
        bool landed = false;
        for (int attempt = 0; attempt < 5 && !landed; attempt++)
            landed = vanishing_case(base, c.name, c.request, c.detach, c.during_job);
        EXPECT_TRUE(landed) << c.name << ": in 5 runs the device never vanished while the job wrote the EFI partition";
    }
}

TEST_F(Devices, MountedBusyDiskIsRefusedAndKeepsItsFiles)
{
    std::string file = dir_.file("mounted.img");
    ASSERT_TRUE(tarn_test::make_sparse_file(file, kDisk));
    std::string out;
    if (tarn_test::run("mkfs.ext2 -q -F '" + file + "'", &out) != 0)
        GTEST_SKIP() << "mkfs.ext2 is not available: " << out;
    LoopDevice loop(file);
    ASSERT_TRUE(loop.ok());
    std::string mnt = dir_.file("mnt");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    if (mount(loop.path().c_str(), mnt.c_str(), "ext2", 0, nullptr) != 0)
        GTEST_SKIP() << "this kernel cannot mount ext2";
    ASSERT_EQ(tarn_test::run("head -c 1000000 /dev/urandom > " + mnt + "/user.iso && sync"), 0);
    std::string sum = range_sha256(mnt + "/user.iso", 0, 1000000);
    // A file held open keeps the file system busy, so it cannot be unmounted.
    int busy = open((mnt + "/user.iso").c_str(), O_RDONLY);
    ASSERT_GE(busy, 0);
    engine_use_disks({loop.name()});
    for (const std::string &request : {install_request(loop.name(), 1, 1, 1), clean_request(loop.name())}) {
        child_run r = run_engine(loop, request, nullptr, dir_);
        EXPECT_EQ(r.status, 1) << request << "\n" << r.output;
        EXPECT_NE(engine_log(dir_).find("is mounted and can't umount!"), std::string::npos) << engine_log(dir_);
    }
    close(busy);
    EXPECT_EQ(range_sha256(mnt + "/user.iso", 0, 1000000), sum);
    umount(mnt.c_str());
    tarn_test::expect_checker_clean("fsck.ext2 -n -f " + loop.path());
}

TEST_F(Devices, DeviceMapperErrorTargetFailsTheInstall)
{
    if (access("/dev/mapper/control", F_OK) != 0 || tarn_test::run("dmsetup targets 2>/dev/null | grep -q '^error'") != 0)
        GTEST_SKIP() << "device-mapper with the error target is not available in this kernel";
    std::string file = dir_.file("dm.img");
    ASSERT_TRUE(tarn_test::make_sparse_file(file, kDisk));
    LoopDevice loop(file);
    ASSERT_TRUE(loop.ok());
    // Good sectors except for 1 MiB in the middle of where partition 2 goes.
    uint64_t sectors = kDisk / 512, bad = sectors - 40000;
    std::string dm = "tarn-fault-" + std::to_string(getpid());
    std::string table = "0 " + std::to_string(bad) + " linear " + loop.path() + " 0\n" + std::to_string(bad) +
                        " 2048 error\n" + std::to_string(bad + 2048) + " " + std::to_string(sectors - bad - 2048) +
                        " linear " + loop.path() + " " + std::to_string(bad + 2048) + "\n";
    ASSERT_TRUE(tarn_test::write_file(dir_.file("dm.table"), table.data(), table.size()));
    ASSERT_EQ(tarn_test::run("dmsetup create " + dm + " " + dir_.file("dm.table")), 0);
    std::string out;
    tarn_test::run("basename $(readlink -f /dev/mapper/" + dm + ")", &out);
    std::string name = out.substr(0, out.find('\n'));
    child_run r = run_engine_on(name, install_request(name, 1, 1, 1), nullptr, dir_);
    tarn_test::run("dmsetup remove " + dm);
    EXPECT_EQ(r.status, 1) << r.output << engine_log(dir_);
    EXPECT_FALSE(probed_installed(file));
}
