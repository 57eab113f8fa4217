// The file system and cluster size of partition 1 as the install request asks for them: exFAT
// with the chosen cluster size, NTFS made by mkntfs, and every choice a formatter would refuse
// refused before the disk is touched, with the reason kept for the front ends. Judged by
// fsck.exfat, ntfsfix, ntfslabel and sfdisk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "engine_fixture.h"
#include "hidden_helper.h"
#include "run_logged.h"
#include "fail_reason.h"
#include "log_capture.h"
#include "worker_harness.h"

using tarn_test::LoopDevice;
using tarn_test::TempDir;

namespace {

// Partition 1 starts at this offset too: 2048 sectors of 512 bytes are exactly 1 MiB, so the tests
// read its boot sector at byte kMiB of the disk.
const uint64_t kMiB = 1ULL << 20;

// Builds the install request as text. For gpt, 1 asks for GPT and 0 for MBR; for fs_type, 0 is
// exFAT and 1 is NTFS; cluster counts 512-byte sectors, with 0 leaving the size to the engine. The
// disk name is pasted in unescaped, so it must hold no quote or backslash.
std::string fs_request(const std::string &disk, int gpt, int fs_type, int cluster)
{
    return "{\"method\":\"install\",\"disk\":\"" + disk + "\",\"reserve_space\":\"0\",\"partstyle\":" +
           std::to_string(gpt) + ",\"secure_boot\":1,\"align_4kb\":1,\"fs_type\":" + std::to_string(fs_type) +
           ",\"cluster_sectors\":" + std::to_string(cluster) + "}";
}

// The reply to a refused request says no more than "failed", so the text that explains it is
// fetched separately here.
std::string reason()
{
    char buf[512];
    tarnwick_reason_get(buf, sizeof(buf));
    return buf;
}

// Stops at the first byte that is not zero. An empty vector passes as zeros.
bool zero_page(const std::vector<uint8_t> &page)
{
    for (uint8_t b : page)
        if (b != 0)
            return false;
    return true;
}

// mkntfs writes most of the cluster bitmap as zeros: every page it leaves all zeros in a volume
// of its own (reference, made alike) must be zeros on the disk too, written over the old bytes.
void expect_zero_pages_written(const std::string &reference, const std::string &disk, uint64_t offset)
{
    int ref = open(reference.c_str(), O_RDONLY);
    ASSERT_GE(ref, 0) << reference;
    size_t zero_pages = 0, old_bytes_left = 0;
    // The reference starts as a sparse file, so its data ranges are what mkntfs wrote and its
    // holes are what it skipped. Holes are passed over because old bytes may rightly remain there
    // on the disk. SEEK_DATA fails once no data follows pos, which ends the loop.
    for (off_t pos = 0;;) {
        off_t data = lseek(ref, pos, SEEK_DATA);
        if (data < 0)
            break;
        // Where data runs to the end of the file, SEEK_HOLE gives the file size, so the range has
        // an end even without a real hole.
        off_t hole = lseek(ref, data, SEEK_HOLE);
        for (off_t at = data; at < hole; at += 4096) {
            std::vector<uint8_t> page(4096);
            ASSERT_EQ(pread(ref, page.data(), page.size(), at), 4096);
            if (!zero_page(page))
                continue;
            zero_pages++;
            // The same page lies on the disk at the partition's offset plus its place in the
            // reference. A page that still shows random bytes there was left out by the engine.
            old_bytes_left += !zero_page(read_bytes(disk, offset + static_cast<uint64_t>(at), 4096));
        }
        pos = hole;
    }
    close(ref);
    // Without this check a reference that held no page of zeros would let the test pass with
    // nothing compared.
    EXPECT_GT(zero_pages, 0u);
    EXPECT_EQ(old_bytes_left, 0u) << "of " << zero_pages << " pages of zeros";
}

// Call disk() first, since it creates the backing file and sets file_, then run the install, then
// partition1(), which needs the finished partition table.
class DataFs : public ::testing::Test {
protected:
    void SetUp() override
    {
        TARN_SKIP_WITHOUT_LOOP();
        ASSERT_TRUE(pkg_.ok());
    }
    // A disk file full of old bytes (so nothing the formatter leaves out can pass for its own)
    // with a loop device over it.
    std::unique_ptr<LoopDevice> disk(uint64_t bytes, bool junk)
    {
        file_ = dir_.file("disk.img");
        // The cases of a test share one path. Removing the file gives the next case an unallocated
        // one, with no partition table from the case before.
        remove(file_.c_str());
        EXPECT_TRUE(tarn_test::make_sparse_file(file_, bytes));
        if (junk) {
            // A pipe can deliver less than a full block, so fullblock makes dd gather whole ones,
            // and notrunc keeps the file at its size.
            EXPECT_EQ(tarn_test::run("head -c " + std::to_string(bytes) + " /dev/urandom | dd of=" + file_ +
                                     " conv=notrunc bs=1M iflag=fullblock status=none"),
                      0);
        }
        auto loop = std::make_unique<LoopDevice>(file_, "");
        EXPECT_TRUE(loop->ok());
        engine_use_disks({loop->name()});
        return loop;
    }
    // Partition 1 of the installed disk as a loop device of its own.
    std::unique_ptr<LoopDevice> partition1(const LoopDevice &loop)
    {
        // The disk is handed to the engine again so that the record read on the next line
        // describes the layout just installed.
        engine_use_disks({loop.name()});
        // Partition 1 ends where partition 2 starts, so this byte offset less the leading 1 MiB is
        // its length.
        uint64_t end = g_disk_list[0].part2_start_sector * 512;
        return std::make_unique<LoopDevice>(file_, "-o " + std::to_string(kMiB) + " --sizelimit " +
                                                       std::to_string(end - kMiB));
    }
    TempDir dir_;
    InPackageDir pkg_;
    LogCapture log_;
    // Path of the latest image made by disk(); partition1() and the check for untouched disks use
    // it.
    std::string file_;
};

TEST_F(DataFs, ExfatTakesTheChosenClusterSize)
{
    // The shift is the base-2 logarithm of the sectors in a cluster: 256 sectors give 8 and 4096
    // give 12. The default of 6 means 64 sectors, or 32 KiB.
    struct Case {
        const char *name;
        int gpt;
        int cluster;
        int shift; // SectorsPerClusterShift in the boot sector
    } cases[] = {
        {"default below 33 GiB", 1, 0, 6},
        {"one sector", 0, 1, 0},
        {"256 sectors", 1, 256, 8},
        {"4096 sectors", 0, 4096, 12},
    };
    for (const Case &c : cases) {
        auto loop = disk(512 * kMiB, false);
        engine_job job = engine_run_job(fs_request(loop->name(), c.gpt, 0, c.cluster));
        ASSERT_EQ(job.result, "success") << c.name << "\n" << log_.messages();
        EXPECT_EQ(read_bytes(loop->path(), kMiB + 109, 1)[0], c.shift) << c.name;
        auto p1 = partition1(*loop);
        tarn_test::expect_checker_clean("fsck.exfat -n " + p1->path());
    }
}

TEST_F(DataFs, NtfsIsMadeByMkntfsWithLabelAndClusterSize)
{
    for (const char *tool : {"mkntfs", "ntfsfix", "ntfslabel", "sfdisk", "sgdisk"})
        if (!tarn_test::have_tool(tool))
            GTEST_SKIP() << tool << " is not installed (package ntfs-3g)";
    struct Case {
        const char *name;
        int gpt;
        int cluster;
        int sectors_per_cluster; // byte 13 of the NTFS boot sector
    } cases[] = {
        {"MBR, default clusters", 0, 0, 8},
        {"GPT, 128-sector clusters", 1, 128, 128},
    };
    for (const Case &c : cases) {
        // The random fill matters here: on a blank disk, pages of zeros that were never written
        // would look right.
        auto loop = disk(256 * kMiB, true);
        engine_job job = engine_run_job(fs_request(loop->name(), c.gpt, 1, c.cluster));
        ASSERT_EQ(job.result, "success") << c.name << "\n" << log_.messages();
        std::vector<uint8_t> boot = read_bytes(loop->path(), kMiB, 512);
        ASSERT_EQ(boot.size(), 512u);
        EXPECT_EQ(std::string(boot.begin() + 3, boot.begin() + 11), "NTFS    ") << c.name;
        EXPECT_EQ(boot[13], c.sectors_per_cluster) << c.name;
        // The boot sector says where the partition lies, as Windows wants it.
        EXPECT_EQ(boot[28] | boot[29] << 8 | boot[30] << 16 | boot[31] << 24, 2048) << c.name;
        auto p1 = partition1(*loop);
        tarn_test::expect_checker_clean("ntfsfix -n " + p1->path());
        uint64_t p1_bytes = g_disk_list[0].part2_start_sector * 512 - kMiB;
        std::string reference = dir_.file("reference.img");
        // The reference gets the exact size of partition 1, and mkntfs the same start and cluster
        // size, so that its structures fall at the same offsets as on the disk.
        ASSERT_TRUE(tarn_test::make_sparse_file(reference, p1_bytes));
        std::string said;
        ASSERT_EQ(tarn_test::run("mkntfs --quick --force --sector-size 512 --partition-start 2048 " +
                                     (c.cluster ? "--cluster-size " + std::to_string(c.cluster * 512) + " " : std::string()) +
                                     reference + " " + std::to_string(p1_bytes / 512),
                                 &said),
                  0)
            << said;
        expect_zero_pages_written(reference, loop->path(), kMiB);
        std::string label;
        tarn_test::run("ntfslabel " + p1->path(), &label);
        EXPECT_EQ(label, "Tarnwick\n") << c.name;
        std::string table;
        if (c.gpt) {
            tarn_test::run("sgdisk -i 1 " + loop->path(), &table);
            EXPECT_NE(table.find("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"), std::string::npos) << table;
        } else {
            tarn_test::run("sfdisk -d " + loop->path(), &table);
            EXPECT_NE(table.find("type=7, bootable"), std::string::npos) << table;
        }
        engine_use_disks({loop->name()});
        EXPECT_EQ(g_disk_list[0].installed, 1) << c.name << "\n" << log_.messages();
    }
}

TEST_F(DataFs, ChoicesAFormatterWouldRefuseAreRefusedBeforeAnythingIsWritten)
{
    struct Case {
        const char *name;
        int fs_type;
        int cluster;
        bool hide_mkntfs;
        const char *reason;
    } cases[] = {
        {"exFAT, 3 sectors", 0, 3, false, "a cluster size of 3 sectors is not valid for exFAT"},
        {"exFAT, 131072 sectors", 0, 131072, false, "a cluster size of 131072 sectors is not valid for exFAT"},
        {"exFAT, 32 MiB clusters on 95 MiB", 0, 65536, false,
         "a cluster size of 65536 sectors does not suit an exFAT partition of 95 MiB"},
        {"NTFS, 8192 sectors", 1, 8192, false, "a cluster size of 8192 sectors is not valid for NTFS"},
        {"NTFS without mkntfs", 1, 0, true, "NTFS needs mkntfs (package ntfs-3g)"},
        {"unknown file system", 2, 0, false, "unknown file system 2"},
    };
    for (const Case &c : cases) {
        auto loop = disk(128 * kMiB, false);
        std::unique_ptr<tarn_test::HiddenHelper> hidden;
        if (c.hide_mkntfs) {
            hidden.reset(new tarn_test::HiddenHelper("mkntfs"));
            if (!hidden->ok()) {
                ADD_FAILURE() << c.name << ": no private mount namespace to hide mkntfs in";
                continue;
            }
        }
        std::string reply = engine_call(fs_request(loop->name(), 0, c.fs_type, c.cluster));
        hidden.reset();
        EXPECT_EQ(reply, "{ \"result\" : \"failed\" }") << c.name;
        EXPECT_EQ(reason().rfind(c.reason, 0), 0u) << c.name << ": " << reason();
        EXPECT_NE(log_.messages().find(c.reason), std::string::npos) << c.name;
        struct stat st;
        ASSERT_EQ(stat(file_.c_str(), &st), 0);
        EXPECT_EQ(st.st_blocks, 0) << c.name << ": the disk was written";
        EXPECT_EQ(g_current_progress.load(), 62u) << c.name;
    }
}

} // namespace

namespace {

// The engine runs as root: a mkntfs planted in a directory first in the caller's PATH (one anybody
// can write) is not what it runs; the system's one makes the volume. A helper missing from the
// system's directories is named.
TEST_F(DataFs, HelpersComeFromTheSystemsDirectoriesNotFromPath)
{
    if (!tarn_test::have_tool("/usr/sbin/mkntfs") && !tarn_test::have_tool("/sbin/mkntfs"))
        GTEST_SKIP() << "mkntfs is not installed (package ntfs-3g)";
    std::string planted = dir_.file("planted");
    std::string ran = dir_.file("planted.ran");
    ASSERT_EQ(tarn_test::run("mkdir -m 1777 " + planted + " && printf '#!/bin/sh\\necho ran >>" + ran +
                             "\\nexit 0\\n' >" + planted + "/mkntfs && chmod 755 " + planted + "/mkntfs"),
              0);
    std::string saved_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (planted + ":" + saved_path).c_str(), 1);
    auto loop = disk(256 * kMiB, false);
    engine_job job = engine_run_job(fs_request(loop->name(), 0, 1, 0));
    setenv("PATH", saved_path.c_str(), 1);
    EXPECT_EQ(job.result, "success") << log_.messages();
    EXPECT_NE(access(ran.c_str(), F_OK), 0) << "the mkntfs planted in PATH ran";
    EXPECT_EQ(read_bytes(loop->path(), kMiB + 3, 8), std::vector<uint8_t>({'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '}));

    char why[256];
    const char *const argv[] = {"tarnwick-no-such-helper", nullptr};
    EXPECT_EQ(tarnwick_run_logged(argv, tarnwick_run_opts{nullptr, nullptr, -1}, why, sizeof(why)), -1);
    EXPECT_STREQ(why, "the helper program tarnwick-no-such-helper is not installed (looked in /usr/sbin, /usr/bin, "
                      "/sbin and /bin)");
}

} // namespace
