// Install, update and clean on loop devices over sparse files, through the dispatcher. What the
// engine wrote is judged by tools this project did not write: sgdisk, sfdisk, fsck.exfat,
// fsck.fat, mtools and exfat-fuse, and by the probe.
#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "boot_unxz.h"
#include "engine_fixture.h"
#include "log_capture.h"
#include "part_table.h"
#include "shell_helpers.h"
#include "status.h"
#include "worker_harness.h"

using tarn_test::LoopDevice;
using tarn_test::loop_backing_file;
using tarn_test::TempDir;

namespace {

const uint64_t kGiB = 1ULL << 30;
const uint64_t kMiB = 1ULL << 20;
const uint64_t kUpdateDisk = 256 * kMiB;

std::string decoded_fixture_image(const TempDir &dir)
{
    std::string path = dir.file("efi-shipped.img");
    if (access(path.c_str(), F_OK) != 0)
        decode_fixture_efi_image(path);
    return path;
}

std::string partition_options(uint64_t length, uint64_t offset)
{
    return "-o " + std::to_string(offset) + " --sizelimit " + std::to_string(length);
}

// Blocks the file system holds for a sparse file: 0 when nothing was ever written to it.
long long allocated_blocks(const std::string &file)
{
    struct stat st;
    return stat(file.c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks) : -1;
}

// Partition 1 of an installed disk, as a loop device of its own.
std::unique_ptr<LoopDevice> partition1(const LoopDevice &loop)
{
    engine_use_disks({loop.name()});
    uint64_t end = g_disk_list[0].part2_start_sector * 512;
    return std::make_unique<LoopDevice>(loop_backing_file(loop), partition_options(end - kMiB, kMiB));
}

class Workers : public ::testing::Test {
protected:
    void SetUp() override
    {
        TARN_SKIP_WITHOUT_LOOP();
        ASSERT_TRUE(pkg_.ok());
    }
    // Runs body in a child process with a private mount namespace, so that what it mounts never
    // reaches the machine's mounts. body returns "" when all held, "skip: why" when it cannot set
    // up what it needs, or what went wrong (reported with the engine's log).
    void in_private_mounts(const std::function<std::string()> &body)
    {
        std::string report = dir_.file("child.txt");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                _exit(77);
            std::string what = body();
            if (what.rfind("skip: ", 0) == 0) {
                tarn_test::write_file(report, what.data(), what.size());
                _exit(77);
            }
            what += what.empty() ? "" : "\n" + log_.messages();
            tarn_test::write_file(report, what.data(), what.size());
            _exit(what.empty() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        std::vector<unsigned char> r = tarn_test::read_file(report);
        std::string text(r.begin(), r.end());
        if (WEXITSTATUS(status) == 77)
            GTEST_SKIP() << "no private mount namespace here " << text;
        EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    }
    // A sparse disk file with a loop device over it (partitions shown by the kernel).
    std::unique_ptr<LoopDevice> disk(uint64_t bytes, const std::string &options = "-P", const char *name = "disk.img")
    {
        std::string file = dir_.file(name);
        EXPECT_TRUE(tarn_test::make_sparse_file(file, bytes));
        auto loop = std::make_unique<LoopDevice>(file, options);
        EXPECT_TRUE(loop->ok());
        return loop;
    }
    // Checks the disk as an installed Tarnwick disk of that style and secure-boot state.
    void expect_installed(const LoopDevice &loop, int gpt, int secure_boot, const std::string &label)
    {
        std::string out;
        engine_use_disks({loop.name()});
        const tarnwick_disk &d = g_disk_list[0];
        EXPECT_EQ(d.installed, 1) << label;
        EXPECT_STREQ(d.installed_ver, "9.9.9-test") << label;
        EXPECT_EQ(d.installed_partstyle, gpt) << label;
        EXPECT_EQ(d.installed_secure_boot, secure_boot) << label;
        if (gpt) {
            tarn_test::run("sgdisk -v " + loop.path(), &out);
            EXPECT_NE(out.find("No problems found"), std::string::npos) << label << "\n" << out;
        } else {
            tarn_test::run("sfdisk -d " + loop.path(), &out);
            EXPECT_NE(out.find(loop.path() + "p1 : start=        2048"), std::string::npos) << label << out;
            EXPECT_NE(out.find("type=7, bootable"), std::string::npos) << label << out;
            EXPECT_NE(out.find("size=       65536, type=ef"), std::string::npos) << label << out;
        }
        LoopDevice part1(loop_backing_file(loop), partition_options(d.part2_start_sector * 512 - kMiB, kMiB));
        LoopDevice part2(loop_backing_file(loop), partition_options(32 * kMiB, d.part2_start_sector * 512));
        ASSERT_TRUE(part1.ok() && part2.ok()) << label;
        std::string p1 = part1.path(), p2 = part2.path();
        tarn_test::expect_checker_clean("fsck.exfat -n " + p1);
        tarn_test::expect_checker_clean("fsck.fat -n " + p2);
        std::string shipped = decoded_fixture_image(dir_);
        if (secure_boot) {
            EXPECT_EQ(range_sha256(p2, 0, 32 * kMiB), range_sha256(shipped, 0, 32 * kMiB)) << label;
        } else {
            tarn_test::run("dd if=" + p2 + " of=" + dir_.file("p2.img") + " bs=1M status=none");
            std::string p2img = dir_.file("p2.img");
            EXPECT_EQ(mtools_cat(p2img, "/EFI/BOOT/BOOTX64.EFI"), mtools_cat(shipped, "/EFI/BOOT/grubx64_real.efi"))
                << label;
            EXPECT_EQ(mtools_cat(p2img, "/EFI/BOOT/BOOTIA32.EFI"),
                      mtools_cat(shipped, "/EFI/BOOT/grubia32_real.efi"))
                << label;
            EXPECT_EQ(mtools_cat(p2img, "/EFI/BOOT/grubx64_real.efi"), "<missing>") << label;
            EXPECT_EQ(mtools_cat(p2img, "/ENROLL_THIS_KEY_IN_MOKMANAGER.cer"), "<missing>") << label;
        }
    }

    TempDir dir_;
    InPackageDir pkg_;
    LogCapture log_;
};

// Progress only climbs and ends at 62, through the steps every install passes.
void expect_install_steps(const engine_job &job, const std::string &label)
{
    for (size_t i = 1; i < job.steps.size(); i++)
        EXPECT_LT(job.steps[i - 1], job.steps[i]) << label << " step " << i;
    ASSERT_FALSE(job.steps.empty());
    EXPECT_EQ(job.steps.back(), 62u) << label;
}

} // namespace

TEST_F(Workers, InstallLaysOutTheDiskForEveryStyle)
{
    struct Case {
        const char *name;
        uint64_t bytes;
        int gpt, secure_boot, align;
        const char *reserve;
    } cases[] = {
        {"GPT 1 GiB secure boot", kGiB, 1, 1, 0, "0"},
        {"MBR 1 GiB no secure boot", kGiB, 0, 0, 0, "0"},
        {"GPT 16 GiB no secure boot, aligned, 1 MiB reserve", 16 * kGiB + 5 * 512, 1, 0, 1, "1048576"},
        {"MBR 16 GiB secure boot, aligned", 16 * kGiB + 3 * 512, 0, 1, 1, "0"},
    };
    for (const Case &c : cases) {
        auto loop = disk(c.bytes);
        engine_use_disks({loop->name()});
        engine_job job = engine_run_job(install_request(loop->name(), c.gpt, c.secure_boot, c.align, c.reserve));
        ASSERT_EQ(job.reply, "{ \"result\" : \"success\" }") << c.name << "\n" << log_.messages();
        ASSERT_EQ(job.result, "success") << c.name << "\n" << log_.messages();
        expect_install_steps(job, c.name);
        expect_installed(*loop, c.gpt, c.secure_boot, c.name);
        std::string m = log_.messages();
        EXPECT_NE(m.find("====== tarnwick install success ======\n"), std::string::npos) << c.name;
        EXPECT_NE(m.find("efi part data check success\n"), std::string::npos) << c.name;
        // The kernel was asked to read the new table (partition nodes appear where it parses tables).
        EXPECT_NE(m.find("re-read partition table of " + loop->path() + "\n"), std::string::npos) << c.name;
        if (c.align) {
            engine_use_disks({loop->name()});
            EXPECT_EQ(g_disk_list[0].part2_start_sector % 8, 0u) << c.name;
        }
        log_.clear();
    }
}

TEST_F(Workers, ExfatPartitionTakesFilesThroughFuse)
{
    if (!tarn_test::have_tool("mount.exfat-fuse"))
        GTEST_SKIP() << "exfat-fuse is not installed";
    auto loop = disk(kGiB);
    engine_use_disks({loop->name()});
    ASSERT_EQ(engine_run_job(install_request(loop->name(), 1, 1, 0)).result, "success") << log_.messages();
    std::string mnt = dir_.file("mnt");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    auto p1 = partition1(*loop);
    ASSERT_TRUE(p1->ok());
    tarn_test::FuseMount fuse(p1->path(), mnt);
    ASSERT_TRUE(fuse.ok()) << fuse.output();
    int rc = tarn_test::run("head -c 5000000 /dev/urandom > " + mnt + "/big.iso && mkdir " + mnt + "/sub && echo hi > " +
                            mnt + "/sub/Small.ISO && sync");
    ASSERT_TRUE(fuse.unmount());
    ASSERT_EQ(rc, 0);
    tarn_test::expect_checker_clean("fsck.exfat -n " + p1->path());
}

TEST_F(Workers, UpdateKeepsDataIdentityAndReserveAndSwitchesSecureBoot)
{
    for (int gpt : {1, 0}) {
        std::string label = gpt ? "GPT" : "MBR";
        auto loop = disk(kUpdateDisk, "-P", gpt ? "gpt.img" : "mbr.img");
        engine_use_disks({loop->name()});
        ASSERT_EQ(engine_run_job(install_request(loop->name(), gpt, 1, 0)).result, "success") << log_.messages();

        // The user's files, data of another tool in the reserve area, a lost attribute or active flag.
        std::string mnt = dir_.file("mnt-" + label);
        ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
        {
            auto p1 = partition1(*loop);
            tarn_test::FuseMount fuse(p1->path(), mnt);
            ASSERT_TRUE(fuse.ok()) << fuse.output();
            int rc = tarn_test::run("head -c 3000000 /dev/urandom > " + mnt + "/a.iso && sync");
            ASSERT_TRUE(fuse.unmount());
            ASSERT_EQ(rc, 0);
        }
        std::string reserve(4096, '\0');
        for (size_t i = 0; i < reserve.size(); i++)
            reserve[i] = static_cast<char>(i * 13 + 7);
        int fd = open(loop->path().c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, reserve.data(), reserve.size(), 0xFF000), 4096);
        if (!gpt) {
            uint8_t inactive = 0;
            ASSERT_EQ(pwrite(fd, &inactive, 1, 446), 1);
        }
        close(fd);
        if (gpt) {
            ASSERT_EQ(tarn_test::run("sgdisk -A 2:clear:63 " + loop->path()), 0);
        }
        engine_use_disks({loop->name()});
        ASSERT_EQ(g_disk_list[0].installed, 1) << label;
        uint64_t part2 = g_disk_list[0].part2_start_sector * 512;
        std::string data_before = range_sha256(loop->path(), kMiB, part2 - kMiB);
        std::vector<uint8_t> id_before = read_bytes(loop->path(), 384, 60); // DiskId, signature, entries

        for (int secure_boot : {0, 1}) {
            engine_use_disks({loop->name()});
            log_.clear();
            engine_job job = engine_run_job(update_request(loop->name(), secure_boot));
            ASSERT_EQ(job.result, "success") << label << "\n" << log_.messages();
            std::string m = log_.messages();
            EXPECT_NE(m.find("====== tarnwick update success ======\n"), std::string::npos) << label;
            expect_installed(*loop, gpt, secure_boot, label + " update to secure boot " + std::to_string(secure_boot));
            EXPECT_EQ(range_sha256(loop->path(), kMiB, part2 - kMiB), data_before) << label;
            std::vector<uint8_t> id_after = read_bytes(loop->path(), 384, 60);
            EXPECT_EQ(memcmp(id_after.data(), id_before.data(), 16 + 4), 0) << label << ": identity changed";
            EXPECT_EQ(read_bytes(loop->path(), 0xFF000, 4096), std::vector<uint8_t>(reserve.begin(), reserve.end()))
                << label;
            if (gpt) {
                // The attribute is back in both tables, whose CRCs sgdisk -v accepted above.
                uint64_t sectors = kUpdateDisk / 512;
                std::vector<uint8_t> primary = read_bytes(loop->path(), 2 * 512 + 128 + 48, 8);
                std::vector<uint8_t> backup = read_bytes(loop->path(), (sectors - 33) * 512 + 128 + 48, 8);
                uint64_t a = 0, b = 0;
                memcpy(&a, primary.data(), 8);
                memcpy(&b, backup.data(), 8);
                EXPECT_EQ(a, TARN_GPT_PART2_ATTR) << label;
                EXPECT_EQ(b, TARN_GPT_PART2_ATTR) << label;
                const char *attr_line = secure_boot == 0
                                            ? "Update EFI part attr from 0x0000000000000000 to 0x8000000000000000\n"
                                            : "No need to update EFI part attr\n";
                EXPECT_NE(m.find(attr_line), std::string::npos) << m;
            } else {
                EXPECT_EQ(read_bytes(loop->path(), 446, 1)[0], 0x80) << label;
                const char *mbr_line =
                    secure_boot == 0 ? "set MBR partition 1 active flag enabled\n" : "No need to update MBR\n";
                EXPECT_NE(m.find(mbr_line), std::string::npos) << m;
            }
        }
    }
}

// Sectors written to the disk so far, from the kernel's counters (/sys/block/NAME/stat, field 7).
unsigned long long sectors_written(const LoopDevice &loop)
{
    std::vector<unsigned char> text = tarn_test::read_file("/sys/block/" + loop.name() + "/stat");
    unsigned long long f[7] = {0};
    std::string s(text.begin(), text.end());
    sscanf(s.c_str(), "%llu %llu %llu %llu %llu %llu %llu", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6]);
    return f[6];
}

// The update writes only the pages of the disk's first and last MiB that differ from what it read
// there when it opened the disk: a byte changed since the install in the stage-1 image, in the EFI
// partition's last page and in its middle must each come back, and the pages that held the new
// bytes already are not written.
TEST_F(Workers, UpdateRewritesWhatDiffersAtTheDisksEnds)
{
    for (int gpt : {1, 0}) {
        std::string label = gpt ? "GPT" : "MBR";
        auto loop = disk(kUpdateDisk, "-P", gpt ? "gpt.img" : "mbr.img");
        engine_use_disks({loop->name()});
        ASSERT_EQ(engine_run_job(install_request(loop->name(), gpt, 1, 0)).result, "success") << log_.messages();
        engine_use_disks({loop->name()});
        uint64_t part2 = g_disk_list[0].part2_start_sector * 512;
        uint64_t stage1 = gpt ? 17408 : 512;
        std::string head_before = range_sha256(loop->path(), stage1, kMiB - stage1);
        std::string efi_before = range_sha256(loop->path(), part2, TARN_EFI_IMG_SIZE);

        struct Damage {
            const char *where;
            uint64_t at;
        } damage[] = {
            {"stage-1 image", stage1 + 100000},
            {"EFI partition, last page", part2 + TARN_EFI_IMG_SIZE - 100},
            {"EFI partition, middle", part2 + TARN_EFI_IMG_SIZE / 2 + 5},
        };
        int fd = open(loop->path().c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        for (const Damage &d : damage) {
            uint8_t b = 0;
            ASSERT_EQ(pread(fd, &b, 1, static_cast<off_t>(d.at)), 1);
            b ^= 0x5a;
            ASSERT_EQ(pwrite(fd, &b, 1, static_cast<off_t>(d.at)), 1) << d.where;
        }
        ASSERT_EQ(fsync(fd), 0);
        close(fd);
        ASSERT_NE(range_sha256(loop->path(), stage1, kMiB - stage1), head_before) << label;

        engine_use_disks({loop->name()});
        ASSERT_EQ(g_disk_list[0].installed, 1) << label;
        unsigned long long before = sectors_written(*loop);
        log_.clear();
        ASSERT_EQ(engine_run_job(update_request(loop->name(), 1)).result, "success") << label << "\n" << log_.messages();
        unsigned long long written = (sectors_written(*loop) - before) * 512;
        EXPECT_EQ(range_sha256(loop->path(), stage1, kMiB - stage1), head_before) << label << "\n" << log_.messages();
        EXPECT_EQ(range_sha256(loop->path(), part2, TARN_EFI_IMG_SIZE), efi_before) << label << "\n" << log_.messages();
        expect_installed(*loop, gpt, 1, label);
        // The EFI partition but most of its last MiB, the damaged pages, the mark and a table sector
        // or two: well under the partition and the stage-1 area written whole.
        EXPECT_LT(written, TARN_EFI_IMG_SIZE + kMiB / 2) << label << ": " << written << " bytes written";
    }
}

TEST_F(Workers, RequestsThatAreRefused)
{
    auto small = disk(kGiB, "-P", "small.img");
    auto big = disk((1ULL << 41) + 512, "", "big.img");
    engine_use_disks({small->name(), big->name()});
    std::string s = small->name();
    uint64_t size = kGiB;
    struct Case {
        const char *name;
        std::string request;
        const char *reply;
        const char *logged;
    } cases[] = {
        {"missing align_4kb",
         "{\"method\":\"install\",\"disk\":\"" + s + "\",\"reserve_space\":\"0\",\"partstyle\":0,\"secure_boot\":1}",
         "invalidfmt", "Key align_4kb is not found in json data.\n"},
        {"unknown disk", install_request("sdzz", 1, 1, 0), "notfound", "disk sdzz not found\n"},
        {"reserve one byte too big", install_request(s, 1, 1, 0, std::to_string(size - 64 * kMiB + 1)),
         "reserve_invalid", "is too big for disk /sys/block/"},
        {"reserve beyond 64 bits", install_request(s, 1, 1, 0, "99999999999999999999999"), "reserve_invalid",
         "reserve space 18446744073709551615 is too big for disk /sys/block/"},
        {"MBR beyond 2 TiB", install_request(big->name(), 0, 1, 0), "mbr2tb", "is more than 2TB and GPT is needed\n"},
        {"update of a disk without layout", update_request(s, 1), "failed", "is not tarnwick disk\n"},
        {"update without secure_boot", "{\"method\":\"update\",\"disk\":\"" + s + "\"}", "invalidfmt",
         "Key secure_boot is not found in json data.\n"},
        {"clean of an unknown disk", clean_request("sdzz"), "notfound", "disk sdzz not found\n"},
    };
    for (const Case &c : cases) {
        log_.clear();
        ASSERT_STRNE(c.logged, "") << c.name << ": every refusal says why";
        EXPECT_EQ(engine_call(c.request), std::string("{ \"result\" : \"") + c.reply + "\" }") << c.name;
        EXPECT_NE(log_.messages().find(c.logged), std::string::npos) << c.name << "\n" << log_.messages();
        EXPECT_EQ(g_current_progress.load(), 62u) << c.name;
    }
    // Nothing was written to either disk.
    EXPECT_EQ(allocated_blocks(dir_.file("small.img")), 0);
    EXPECT_EQ(allocated_blocks(dir_.file("big.img")), 0);
}

TEST_F(Workers, WritersAreRefusedWhileAnotherHoldsTheDisk)
{
    auto loop = disk(kGiB);
    engine_use_disks({loop->name()});
    int holder = open(loop->path().c_str(), O_RDONLY | O_EXCL);
    ASSERT_GE(holder, 0);
    for (const std::string &request : {install_request(loop->name(), 1, 1, 0), clean_request(loop->name())}) {
        log_.clear();
        EXPECT_EQ(engine_call(request), "{ \"result\" : \"failed\" }") << request;
        EXPECT_NE(log_.messages().find("failed to open " + loop->path() + " fd:-1 err:16\n"), std::string::npos)
            << log_.messages();
    }
    close(holder);

    // While a worker runs (the engine marked busy as a worker marks it) every writer is told so and
    // nothing is written.
    engine_use_disks({loop->name()});
    tarnwick_status_begin("install", loop->name().c_str());
    for (const std::string &request : {clean_request(loop->name()), update_request(loop->name(), 1),
                                       install_request(loop->name(), 0, 1, 0)})
        EXPECT_EQ(engine_call(request), "{ \"result\" : \"busy\" }") << request;
    tarnwick_status_end(0);
    EXPECT_EQ(allocated_blocks(loop_backing_file(*loop)), 0);

    // Once the holder has let go, the install goes through (waited for, bounded).
    EXPECT_EQ(engine_call(install_request(loop->name(), 1, 1, 0)), "{ \"result\" : \"success\" }");
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (g_current_progress.load() != 62 && std::chrono::steady_clock::now() < until)
        usleep(10000);
    ASSERT_EQ(g_current_progress.load(), 62u) << "the install did not end";
    EXPECT_EQ(g_cur_process_result.load(), 0) << log_.messages();
}

TEST_F(Workers, TableRebuildDuringInstallLeavesTheJobOnItsDisk)
{
    auto loop = disk(kGiB);
    auto other = disk(kUpdateDisk, "-P", "other.img");
    engine_use_disks({loop->name()});
    ASSERT_EQ(engine_call(install_request(loop->name(), 1, 1, 0)), "{ \"result\" : \"success\" }");
    // As soon as the job has begun (waited for, bounded), the table is rebuilt with the other
    // loop device in the slot the job's disk had.
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (g_current_progress.load() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    ASSERT_GE(g_current_progress.load(), 2u) << "the install did not begin";
    engine_use_disks({other->name(), loop->name()});
    ASSERT_STREQ(g_disk_list[0].disk_name, other->name().c_str());
    ASSERT_EQ(tarnwick_status_wait_idle(5 * 60 * 1000), 1) << "the install did not end";
    EXPECT_EQ(g_cur_process_result.load(), 0) << log_.messages();

    std::string m = log_.messages();
    EXPECT_NE(m.find("Formatting part1 exFAT " + loop->path() + " ...\n"), std::string::npos) << m;
    EXPECT_NE(m.find("re-read partition table of " + loop->path() + "\n"), std::string::npos) << m;
    EXPECT_EQ(m.find("Formatting part1 exFAT " + other->path()), std::string::npos) << m;
    EXPECT_EQ(m.find("re-read partition table of " + other->path()), std::string::npos) << m;
    EXPECT_EQ(allocated_blocks(loop_backing_file(*other)), 0) << "the other disk was written";
    expect_installed(*loop, 1, 1, "rebuilt during install");
}

TEST_F(Workers, ReadOnlyDiskFailsAndStaysUnwritten)
{
    std::string file = dir_.file("ro.img");
    ASSERT_TRUE(tarn_test::make_sparse_file(file, kGiB));
    LoopDevice loop(file, "-r");
    ASSERT_TRUE(loop.ok());
    engine_use_disks({loop.name()});
    // The kernel may let the device open for writing and refuse each write instead: either way the
    // job fails and the file stays empty.
    engine_job job = engine_run_job(install_request(loop.name(), 1, 1, 0));
    if (job.reply == "{ \"result\" : \"success\" }") {
        EXPECT_EQ(job.result, "failed") << log_.messages();
    } else {
        EXPECT_EQ(job.reply, "{ \"result\" : \"failed\" }");
    }
    EXPECT_EQ(engine_call(clean_request(loop.name())), "{ \"result\" : \"failed\" }") << log_.messages();
    EXPECT_EQ(allocated_blocks(file), 0);
}

TEST_F(Workers, BrokenImageLeavesNoTableAndCleanKeepsTheResult)
{
    TempDir broken;
    ASSERT_TRUE(copy_package_fixture(broken.path()));
    ASSERT_EQ(truncate(broken.file("tarnwick/tarnwick.disk.img.xz").c_str(), 3000000), 0);
    auto loop = disk(kUpdateDisk);
    // An old table, which a package that cannot give its images leaves as it was.
    ASSERT_EQ(tarn_test::run("sgdisk -n1:2048:+100M " + loop->path()), 0);
    std::string old_disk = range_sha256(loop->path(), 0, kUpdateDisk);
    {
        InPackageDir in_broken(broken.path());
        engine_use_disks({loop->name()});
        engine_job job = engine_run_job(install_request(loop->name(), 1, 1, 0));
        EXPECT_EQ(job.result, "failed");
    }
    std::string m = log_.messages();
    EXPECT_NE(m.find("XZ-compressed data is corrupt\n"), std::string::npos) << m;
    EXPECT_EQ(m.find("Formatting part1 exFAT"), std::string::npos) << "went on with a broken image";
    EXPECT_EQ(range_sha256(loop->path(), 0, kUpdateDisk), old_disk) << "a broken package changed the disk";
    engine_use_disks({loop->name()});
    EXPECT_EQ(g_disk_list[0].installed, 0);

    // An update with a broken image writes nothing at all.
    ASSERT_EQ(engine_run_job(install_request(loop->name(), 1, 1, 0)).result, "success") << log_.messages();
    engine_use_disks({loop->name()});
    std::string before = range_sha256(loop->path(), 0, kUpdateDisk);
    {
        InPackageDir in_broken(broken.path());
        EXPECT_EQ(engine_run_job(update_request(loop->name(), 0)).result, "failed");
    }
    EXPECT_EQ(range_sha256(loop->path(), 0, kUpdateDisk), before);

    // Clean wipes both tables and does not touch the result of the last job.
    engine_use_disks({loop->name()});
    log_.clear();
    EXPECT_EQ(engine_call(clean_request(loop->name())), "{ \"result\" : \"success\" }") << log_.messages();
    EXPECT_EQ(read_bytes(loop->path(), 0, 65536), std::vector<uint8_t>(65536, 0));
    EXPECT_EQ(read_bytes(loop->path(), kUpdateDisk - 65536, 65536), std::vector<uint8_t>(65536, 0));
    EXPECT_NE(engine_call("{\"method\":\"get_percent\"}").find("\"result\":\"failed\""), std::string::npos);
    EXPECT_NE(log_.messages().find("re-read partition table of " + loop->path() + "\n"), std::string::npos);
    engine_use_disks({loop->name()});
    EXPECT_EQ(g_disk_list[0].installed, 0);
    EXPECT_NE(log_.messages().find("Invalid mbr magic 0x0 0x0\n"), std::string::npos) << log_.messages();
}

TEST_F(Workers, LargeDisksAndTheirClusterSizes)
{
    struct Case {
        const char *name;
        uint64_t sectors;
        int gpt;
        int cluster_shift; // of the exFAT volume in partition 1
    } cases[] = {
        {"MBR on exactly 2 TiB", 1ULL << 32, 0, 8},
        {"GPT on 2 TiB and one sector", (1ULL << 32) + 1, 1, 8},
        {"partition 1 of 69206015 sectors", 69206015ULL + 67584 + 33, 1, 6},
        {"partition 1 of 69206016 sectors", 69206016ULL + 67584 + 33, 1, 8},
    };
    for (const Case &c : cases) {
        auto loop = disk(c.sectors * 512, "", (std::string(c.name) + ".img").c_str());
        engine_use_disks({loop->name()});
        engine_job job = engine_run_job(install_request(loop->name(), c.gpt, 1, 0));
        ASSERT_EQ(job.result, "success") << c.name << "\n" << log_.messages();
        EXPECT_EQ(read_bytes(loop->path(), kMiB + 109, 1)[0], c.cluster_shift) << c.name;
        if (!c.gpt) {
            tarn_mbr_sector mbr;
            memcpy(&mbr, read_bytes(loop->path(), 0, 512).data(), 512);
            // The 32-bit sector count ends the layout one sector before the disk does.
            EXPECT_EQ(uint64_t(mbr.PartTbl[1].StartSectorId) + mbr.PartTbl[1].SectorCount, 0xFFFFFFFFULL);
        } else {
            std::string out;
            tarn_test::run("sgdisk -v " + loop->path(), &out);
            EXPECT_NE(out.find("No problems found"), std::string::npos) << c.name << "\n" << out;
        }
        log_.clear();
    }
}

TEST_F(Workers, FourKNativeDiskIsRefused)
{
    std::string file = dir_.file("4kn.img");
    ASSERT_TRUE(tarn_test::make_sparse_file(file, kGiB));
    LoopDevice loop(file, "--sector-size 4096");
    ASSERT_TRUE(loop.ok());
    engine_use_disks({loop.name()});
    if (!g_disk_list[0].is4kn)
        GTEST_SKIP() << "this kernel's loop device does not report 4096-byte physical sectors";
    EXPECT_EQ(engine_call(install_request(loop.name(), 1, 1, 0)), "{ \"result\" : \"4kn\" }");
    EXPECT_NE(log_.messages().find("is 4k native, not supported.\n"), std::string::npos);
}

// What the user was shown is what gets written: a disk changed since the probe (its first or last
// MiB, its size) or a loop device that shares its file with another is refused, and nothing of it
// changes. A disk under the name that another program holds is refused for the change, not for
// that program (the disk probed is not the one in use).
TEST_F(Workers, DiskChangedSinceTheProbeIsNotWritten)
{
    struct Case {
        const char *name;
        const char *change; // shell command; DEV is the device, FILE its file
        const char *why;
        bool held = false; // opened exclusively by the test while the requests come
    } cases[] = {
        {"first-MiB", "printf x | dd of=DEV bs=1 seek=600000 conv=notrunc status=none", "its first MiB differs"},
        {"last-MiB", "printf x | dd of=DEV bs=1 seek=83000000 conv=notrunc status=none", "its last MiB differs"},
        {"grown", "truncate -s 100M FILE && losetup -c DEV", "its size differs"},
        {"grown-and-held", "truncate -s 100M FILE && losetup -c DEV", "its size differs", true},
    };
    const uint64_t size = 80 * kMiB;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto loop = disk(size, "", (std::string(c.name) + ".img").c_str());
        engine_use_disks({loop->name()});
        std::string cmd = c.change;
        for (const std::string &from : {std::string("DEV"), std::string("FILE")}) {
            std::string to = from == "DEV" ? loop->path() : dir_.file(std::string(c.name) + ".img");
            for (size_t at; (at = cmd.find(from)) != std::string::npos;)
                cmd.replace(at, from.size(), to);
        }
        ASSERT_EQ(tarn_test::run(cmd), 0) << cmd;
        std::string before = range_sha256(loop->path(), 0, size);
        int held = c.held ? open(loop->path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC) : -1;
        EXPECT_EQ(held >= 0, c.held);
        for (const std::string &request : {clean_request(loop->name()), install_request(loop->name(), 1, 1, 0)}) {
            log_.clear();
            EXPECT_EQ(engine_call(request), "{ \"result\" : \"failed\" }") << request;
            EXPECT_NE(log_.messages().find("disk " + loop->path() + " changed since it was probed: " + c.why + "\n"),
                      std::string::npos)
                << log_.messages();
        }
        if (held >= 0)
            close(held);
        EXPECT_EQ(range_sha256(loop->path(), 0, size), before);
        EXPECT_EQ(g_current_progress.load(), 62u);
    }

    // The disk probed, held by another program: refused as in use, not as changed.
    auto busy = disk(size, "", "busy.img");
    engine_use_disks({busy->name()});
    int holder = open(busy->path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    for (const std::string &request : {clean_request(busy->name()), install_request(busy->name(), 1, 1, 0)}) {
        log_.clear();
        EXPECT_EQ(engine_call(request), "{ \"result\" : \"failed\" }") << request;
        EXPECT_NE(log_.messages().find("disk " + busy->name() + " is in use by a mounted file system or another program"),
                  std::string::npos)
            << log_.messages();
    }
    close(holder);
    EXPECT_EQ(allocated_blocks(dir_.file("busy.img")), 0);

    // Two loop devices over one file are one disk.
    auto loop = disk(size, "", "shared.img");
    LoopDevice second(dir_.file("shared.img"), partition_options(size - kMiB, kMiB));
    ASSERT_TRUE(second.ok());
    engine_use_disks({loop->name()});
    for (const std::string &request : {clean_request(loop->name()), install_request(loop->name(), 1, 1, 0)}) {
        log_.clear();
        EXPECT_EQ(engine_call(request), "{ \"result\" : \"failed\" }") << request;
        EXPECT_NE(log_.messages().find("disk " + loop->path() + " shares its backing file with " + second.path()),
                  std::string::npos)
            << log_.messages();
    }
    EXPECT_EQ(allocated_blocks(dir_.file("shared.img")), 0);

    // A loop device over the disk's own node reads and writes it behind every table.
    auto held = disk(size, "", "held.img");
    LoopDevice over(held->path(), partition_options(kMiB, kMiB));
    ASSERT_TRUE(over.ok());
    engine_use_disks({held->name()});
    for (const std::string &request : {clean_request(held->name()), install_request(held->name(), 1, 1, 0)}) {
        log_.clear();
        EXPECT_EQ(engine_call(request), "{ \"result\" : \"failed\" }") << request;
        EXPECT_NE(log_.messages().find("disk " + held->path() + " is in use: the loop device " + over.path() +
                                       " reads and writes it"),
                  std::string::npos)
            << log_.messages();
    }
    EXPECT_EQ(allocated_blocks(dir_.file("held.img")), 0);

    // The disk's node leads to no device any more (a stick pulled while its name is still in
    // sysfs; here a node of a major no driver has, bound over it in a mount namespace of a child
    // process): the disk is gone, which is said as such.
    auto pulled = disk(size, "", "pulled.img");
    in_private_mounts([&]() -> std::string {
        engine_use_disks({pulled->name()});
        std::string node = dir_.file("nowhere");
        if (mknod(node.c_str(), S_IFBLK | 0600, makedev(240, 0)) != 0)
            return "skip: cannot make a device node";
        if (mount(node.c_str(), pulled->path().c_str(), nullptr, MS_BIND, nullptr) != 0)
            return "skip: cannot bind a node over " + pulled->path();
        for (const std::string &request : {clean_request(pulled->name()), install_request(pulled->name(), 1, 1, 0)}) {
            log_.clear();
            std::string reply = engine_call(request);
            if (reply != "{ \"result\" : \"failed\" }")
                return request + " replied " + reply;
            if (log_.messages().find("disk " + pulled->path() +
                                     " changed since it was probed: it is gone (No such device or address)\n") ==
                std::string::npos)
                return request + " gave another reason";
        }
        return "";
    });
    EXPECT_EQ(allocated_blocks(dir_.file("pulled.img")), 0);
}

// Two sticks of one model differ only in the serial number and WWN the kernel gives for them. Loop
// devices have neither, so a child process gives its loop device a sysfs directory of its own (a
// copy of the real one, bind-mounted over it in a private mount namespace) that holds them: a disk
// whose serial or WWN changed since the probe is refused and not written; the same texts pass.
TEST_F(Workers, DiskWithAnotherSerialOrWwnIsNotWritten)
{
    struct Case {
        const char *name;
        const char *before; // shell in the fake sysfs directory, before the probe
        const char *change; // and after it
    } cases[] = {
        {"serial changed", "echo TARN-SER-A > serial", "echo TARN-SER-B > serial"},
        {"serial gone", "echo TARN-SER-A > serial", "rm serial"},
        {"WWN appeared", "echo TARN-SER-A > serial", "echo naa.5000c500a1b2c3d4 > wwid"},
        {"device WWN changed", "mkdir -p device && echo naa.5000c500a1b2c3d4 > device/wwid",
         "echo naa.5000c500a1b2c3d5 > device/wwid"},
    };
    auto loop = disk(80 * kMiB, "", "serial.img");
    std::string fake = dir_.file("sysfs");
    in_private_mounts([&]() -> std::string {
        char real[PATH_MAX];
        if (!realpath(("/sys/block/" + loop->name()).c_str(), real))
            return "no sysfs directory for " + loop->name();
        // The readable attributes of the disk and of its loop and queue directories.
        std::string copy = "set -e; mkdir -p '" + fake + "/loop' '" + fake + "/queue' '" + fake + "/holders' '" + fake +
                           "/slaves'; for d in . loop queue; do for f in '" + real + "'/$d/*; do "
                           "[ -f \"$f\" ] && [ -r \"$f\" ] && cat \"$f\" > '" + fake + "'/$d/${f##*/} 2>/dev/null "
                           "|| true; done; done";
        if (tarn_test::run(copy) != 0)
            return "cannot copy " + std::string(real);
        if (mount(fake.c_str(), real, nullptr, MS_BIND, nullptr) != 0)
            return "skip: cannot bind a directory over " + std::string(real);
        for (const Case &c : cases) {
            std::string in = "cd '" + fake + "' && rm -rf serial wwid device && ";
            if (tarn_test::run(in + c.before) != 0)
                return std::string(c.name) + ": cannot set up";
            engine_use_disks({loop->name()});
            if (tarn_test::run("cd '" + fake + "' && " + c.change) != 0)
                return std::string(c.name) + ": cannot change";
            std::string before = range_sha256(loop->path(), 0, 80 * kMiB);
            for (const std::string &request : {clean_request(loop->name()), install_request(loop->name(), 1, 1, 0)}) {
                log_.clear();
                std::string reply = engine_call(request);
                if (reply != "{ \"result\" : \"failed\" }")
                    return std::string(c.name) + ": " + request + " replied " + reply;
                if (log_.messages().find("disk " + loop->path() + " changed since it was probed: its serial number or "
                                         "WWN differs\n") == std::string::npos)
                    return std::string(c.name) + ": " + request + " gave no such reason";
            }
            if (range_sha256(loop->path(), 0, 80 * kMiB) != before)
                return std::string(c.name) + ": the disk was written";
            // The texts the probe saw pass: the refusal came from the difference alone.
            tarn_test::run(in + c.before);
            log_.clear();
            if (engine_call(clean_request(loop->name())) != "{ \"result\" : \"success\" }")
                return std::string(c.name) + ": the clean with the probed serial and WWN failed";
        }
        return "";
    });
}

// The disk that holds /boot (in a mount namespace of a child process, so the machine's own /boot is
// never touched) is refused by the engine with that reason before anything is unmounted.
TEST_F(Workers, SystemDiskIsRefusedBeforeAnythingIsUnmounted)
{
    if (access("/boot", F_OK) != 0 || !tarn_test::have_tool("mkfs.ext4"))
        GTEST_SKIP() << "needs a /boot directory to mount over and mkfs.ext4";
    auto loop = disk(kUpdateDisk, "", "boot.img");
    ASSERT_EQ(tarn_test::run("mkfs.ext4 -q " + loop->path()), 0);
    std::string before = range_sha256(loop->path(), 0, kUpdateDisk);
    in_private_mounts([&]() -> std::string {
        if (mount(loop->path().c_str(), "/boot", "ext4", MS_RDONLY, nullptr) != 0)
            return "skip: cannot mount over /boot";
        engine_use_disks({loop->name()});
        if (!g_disk_list[0].system_disk || strcmp(g_disk_list[0].system_reason, "holds /boot") != 0)
            return std::string("not shown as the system disk: ") + g_disk_list[0].system_reason;
        for (const std::string &request : {install_request(loop->name(), 1, 1, 0), clean_request(loop->name())}) {
            log_.clear();
            std::string reply = engine_call(request);
            std::string m = log_.messages();
            if (reply != "{ \"result\" : \"failed\" }")
                return request + " replied " + reply;
            if (m.find(loop->path() + " is the system disk (it holds /boot); it is not touched\n") == std::string::npos)
                return request + ": no reason in the log";
            if (m.find("umount <") != std::string::npos || !tarnwick_is_disk_mounted(loop->path().c_str()))
                return request + ": something was unmounted";
        }
        return "";
    });
    EXPECT_EQ(range_sha256(loop->path(), 0, kUpdateDisk), before);
}

// A job edits its own copies of the boot images (stage 1's sector byte behind a GPT, the EFI image
// without secure boot, the reserve data an update keeps in stage 1's tail): the images the probe
// decodes stay as the package ships them, whatever job ran before.
TEST_F(Workers, JobEditsNeverShowInTheProbesImages)
{
    auto loop = disk(kUpdateDisk, "", "edits.img");
    ASSERT_EQ(tarnwick_unxz_stg1_img(), 0);
    ASSERT_EQ(tarnwick_unxz_efipart_img(), 0);
    const std::vector<uint8_t> stage1(g_grub_stg1_raw_img, g_grub_stg1_raw_img + TARN_STAGE1_BUF_SIZE);
    const std::vector<uint8_t> efi(g_efi_part_raw_img, g_efi_part_raw_img + TARN_EFI_IMG_SIZE);
    g_current_progress.store(TARN_PROGRESS_IDLE); // the decoding counts as a job's progress
    auto expect_pristine = [&](const char *after) {
        ASSERT_NE(g_grub_stg1_raw_img, nullptr) << after;
        ASSERT_NE(g_efi_part_raw_img, nullptr) << after;
        EXPECT_EQ(g_grub_stg1_raw_img[500], stage1[500]) << after;
        EXPECT_TRUE(memcmp(g_grub_stg1_raw_img, stage1.data(), stage1.size()) == 0) << after << ": stage 1 changed";
        EXPECT_TRUE(memcmp(g_efi_part_raw_img, efi.data(), efi.size()) == 0) << after << ": the EFI image changed";
    };
    engine_use_disks({loop->name()});
    ASSERT_EQ(engine_run_job(install_request(loop->name(), 1, 0, 0)).result, "success") << log_.messages();
    expect_pristine("a GPT install without secure boot");

    // The user's reserve data, which an update carries over in stage 1's last 4 KiB.
    std::vector<uint8_t> reserve(TARN_RESERVE_DATA_SIZE, 0xA5);
    int fd = open(loop->path().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, reserve.data(), reserve.size(), TARN_RESERVE_DATA_OFFSET), ssize_t(reserve.size()));
    close(fd);
    engine_use_disks({loop->name()});
    ASSERT_EQ(engine_run_job(update_request(loop->name(), 0)).result, "success") << log_.messages();
    expect_pristine("an update without secure boot");
}

// A stick plugged in under the chosen disk's name since the probe is not the chosen disk: it is
// refused with the reason before anything is unmounted, and its file system stays mounted.
TEST_F(Workers, AnotherDiskUnderTheChosenNameKeepsItsMounts)
{
    if (!tarn_test::have_tool("mkfs.ext4"))
        GTEST_SKIP() << "needs mkfs.ext4";
    auto loop = disk(80 * kMiB, "", "other.img");
    std::string mnt = dir_.file("mnt");
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    in_private_mounts([&]() -> std::string {
        engine_use_disks({loop->name()});
        // Another disk now answers to the name: it holds a file system of its own, mounted.
        if (tarn_test::run("mkfs.ext4 -q -F " + loop->path()) != 0)
            return "cannot make the other disk's file system";
        if (mount(loop->path().c_str(), mnt.c_str(), "ext4", MS_RDONLY, nullptr) != 0)
            return "skip: cannot mount the other disk";
        for (const std::string &request : {install_request(loop->name(), 1, 1, 0), clean_request(loop->name())}) {
            log_.clear();
            std::string reply = engine_call(request);
            std::string m = log_.messages();
            if (reply != "{ \"result\" : \"failed\" }")
                return request + " replied " + reply;
            if (m.find("disk " + loop->path() + " changed since it was probed: its first MiB differs\n") ==
                std::string::npos)
                return request + ": no reason in the log:\n" + m;
            if (m.find("umount <") != std::string::npos || !tarnwick_is_disk_mounted(loop->path().c_str()))
                return request + ": the other disk's file system was unmounted";
        }
        return "";
    });
}

// The user's own 32 MiB partition right behind partition 1 has the shape of a Tarnwick layout, but
// none of its marks: it is not a Tarnwick disk, and an update writes nothing. A torn update's disk
// (EFI partition damaged, the install's other marks there) is still one, and is repaired.
TEST_F(Workers, UpdateWritesOnlyTarnwickDisks)
{
    struct Case {
        const char *name;
        const char *file;
        const char *type2;  // sfdisk type of partition 2
        const char *mkfs;   // made on partition 2 through a loop device of its own
    } cases[] = {
        {"the user's ext4 behind partition 1", "user-ext4.img", "83", "mkfs.ext4 -q"},
        {"a FAT ESP of another tool", "other-esp.img", "ef", "mkfs.fat -I -F 16"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto loop = disk(kUpdateDisk, "", c.file);
        uint64_t part2 = kUpdateDisk / 512 - 65536;
        std::string layout = "label: dos\nstart=2048, size=" + std::to_string(part2 - 2048) +
                             ", type=7, bootable\nstart=" + std::to_string(part2) + ", size=65536, type=" + c.type2 +
                             "\n";
        ASSERT_EQ(tarn_test::run("printf '" + layout + "' | sfdisk -q --no-reread --no-tell-kernel " + loop->path()), 0);
        {
            LoopDevice p2(loop_backing_file(*loop), partition_options(32 * kMiB, part2 * 512));
            ASSERT_TRUE(p2.ok());
            std::string made;
            ASSERT_EQ(tarn_test::run(std::string(c.mkfs) + " " + p2.path(), &made), 0) << made;
        }
        engine_use_disks({loop->name()});
        EXPECT_EQ(g_disk_list[0].installed, 0);
        // The backing file, not the loop device: the device's own page cache may still hold what it
        // read before partition 2 was formatted through the second loop device.
        std::string before = range_sha256(loop_backing_file(*loop), 0, kUpdateDisk);
        log_.clear();
        EXPECT_EQ(engine_call(update_request(loop->name(), 1)), "{ \"result\" : \"failed\" }");
        EXPECT_NE(log_.messages().find("is not tarnwick disk\n"), std::string::npos) << log_.messages();
        EXPECT_EQ(range_sha256(loop_backing_file(*loop), 0, kUpdateDisk), before);
    }

    for (int gpt : {1, 0}) {
        SCOPED_TRACE(gpt ? "torn GPT" : "torn MBR");
        auto loop = disk(kUpdateDisk, "", gpt ? "torn-gpt.img" : "torn-mbr.img");
        engine_use_disks({loop->name()});
        ASSERT_EQ(engine_run_job(install_request(loop->name(), gpt, 1, 0)).result, "success") << log_.messages();
        engine_use_disks({loop->name()});
        uint64_t part2 = g_disk_list[0].part2_start_sector * 512;
        ASSERT_EQ(tarn_test::run("dd if=/dev/zero of=" + loop->path() + " bs=1M count=1 conv=notrunc status=none "
                                 "oflag=seek_bytes seek=" + std::to_string(part2)),
                  0);
        engine_use_disks({loop->name()});
        EXPECT_EQ(g_disk_list[0].installed, 1);
        EXPECT_STREQ(g_disk_list[0].installed_ver, "?");
        EXPECT_EQ(g_disk_list[0].installed_sb_known, 0);
        ASSERT_EQ(engine_run_job(update_request(loop->name(), 1)).result, "success") << log_.messages();
        expect_installed(*loop, gpt, 1, gpt ? "torn GPT repaired" : "torn MBR repaired");
    }
}

// A package whose EFI image cannot take the secure-boot-off edit, or whose stage-1 image reaches
// the reserve area, fails install and update before anything is written.
TEST_F(Workers, PackageThatCannotBeWrittenWholeChangesNothing)
{
    auto loop = disk(kUpdateDisk);
    engine_use_disks({loop->name()});
    ASSERT_EQ(engine_run_job(install_request(loop->name(), 0, 1, 0)).result, "success") << log_.messages();
    struct Case {
        const char *name;
        const char *change; // run in the package copy
        int secure_boot;
        const char *logged;
    } cases[] = {
        {"EFI image that is no FAT, secure boot off",
         "head -c 33554432 /dev/zero | xz --check=crc32 -c > tarnwick/tarnwick.disk.img.xz", 0,
         "failed to open the EFI image for the secure-boot-off edit\n"},
        {"stage-1 image into the reserve area", "head -c 1043969 /dev/urandom | xz --check=crc32 -c > boot/core.img.xz",
         1, "reaches the reserve area"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir pkg;
        ASSERT_TRUE(copy_package_fixture(pkg.path()));
        ASSERT_EQ(tarn_test::run("cd '" + pkg.path() + "' && " + c.change), 0);
        std::string before = range_sha256(loop->path(), 0, kUpdateDisk);
        InPackageDir in_pkg(pkg.path());
        for (const std::string &request :
             {update_request(loop->name(), c.secure_boot), install_request(loop->name(), 0, c.secure_boot, 0)}) {
            engine_use_disks({loop->name()});
            log_.clear();
            EXPECT_EQ(engine_run_job(request).result, "failed") << request;
            EXPECT_NE(log_.messages().find(c.logged), std::string::npos) << log_.messages();
            EXPECT_EQ(range_sha256(loop->path(), 0, kUpdateDisk), before) << request;
        }
    }
}
