// Whole jobs on loop devices over sparse files, with the package fixture's boot images: install,
// update and clean through tarnwick-install, the result checked by tools this project did not
// write (sgdisk, sfdisk, fsck.exfat, fsck.fat) and by the program's own list.
#include "install_test_util.h"

#include <sstream>
#include <vector>

using tarn_install_test::expect_contains;
using tarn_install_test::Loop;
using tarn_install_test::Package;
using tarn_install_test::quote;
using tarn_install_test::run_in;

namespace {

// Jobs run on a loop device over a 1 GiB sparse image, and the result is then read back from the
// image file. partitions() supplies the sector ranges, expect_partition_clean() opens such a range
// as a second, read-only loop device for a checker, and listed_state() asks the program what it
// now sees. The fixture gives a test its own package, directory and image. Within a test the order
// matters: the update and the clean work on the disk that the install before them left.
const unsigned long long kDiskBytes = 1ULL << 30;

// Both values count 512-byte sectors, the unit partx prints, so they are multiplied by 512
// wherever losetup wants bytes.
struct part_range {
    unsigned long long start = 0;
    unsigned long long sectors = 0;
};

// Partitions of an image as partx reads them.
std::vector<part_range> partitions(const std::string &img)
{
    std::string out;
    std::vector<part_range> parts;
    // A failing partx yields an empty list, which the callers catch by asserting the size before
    // they index it.
    if (tarn_test::run("partx -g -o START,SECTORS " + quote(img), &out) != 0)
        return parts;
    std::istringstream in(out);
    part_range p;
    // -g drops the heading, so the output is nothing but number pairs and the loop ends when no
    // full pair is left.
    while (in >> p.start >> p.sectors)
        parts.push_back(p);
    return parts;
}

// Runs a read-only checker on one partition, through a loop device limited to its range.
void expect_partition_clean(const std::string &img, const part_range &p, const std::string &checker)
{
    // A partition starting at sector 2048 gets offset 1048576. The size limit makes the checker
    // see a device that ends where the partition ends.
    Loop part(img, "-r -o " + std::to_string(p.start * 512) + " --sizelimit " + std::to_string(p.sectors * 512));
    // ASSERT leaves just this helper; the calling test records the failure and goes on with its
    // next line.
    ASSERT_TRUE(part.ok());
    tarn_test::expect_checker_clean(checker + " " + part.path());
}

// The disk's line of the program's own list, as JSON fields "valid version style secure".
std::string listed_state(const Package &pkg, const Loop &loop)
{
    std::string out, state;
    // The failure comes back as text, so the caller's comparison fails and shows the program's
    // output.
    if (run_in(pkg.path(), "list --json --device " + loop.path(), "", &out) != 0)
        return "list failed: " + out;
    // Selects by name, so the result does not depend on how many disks are listed. jq ends its
    // line with a newline, which the expected strings therefore carry.
    tarn_test::run("printf '%s' " + quote(out) + " | jq -r '.list[] | select(.name==\"" + loop.name() +
                       "\") | \"\\(.tarn_valid) \\(.tarn_ver) \\(.tarn_partstyle) \\(.tarn_secure_boot)\"'",
                   &state);
    return state;
}

// Percentages of the plain progress lines of one job, in order.
std::vector<int> progress_percents(const std::string &out, const std::string &prefix)
{
    std::vector<int> percents;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(prefix, 0) == 0 && line.find('%') != std::string::npos)
            percents.push_back(atoi(line.c_str() + prefix.size()));
    return percents;
}

// Size of a partition's block device, 0 when there is none.
unsigned long long partition_node_bytes(const std::string &dev)
{
    struct stat st;
    if (stat(dev.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return 0;
    std::string out;
    if (tarn_test::run("blockdev --getsize64 " + quote(dev), &out) != 0)
        return 0;
    return strtoull(out.c_str(), nullptr, 10);
}

std::vector<unsigned char> read_head(const std::string &img, size_t len)
{
    std::vector<unsigned char> b(len);
    FILE *f = fopen(img.c_str(), "rb");
    if (!f)
        return {};
    // Cut to what was really read, so a short file gives a short vector and not padding zeros that
    // would look like cleared sectors.
    b.resize(fread(b.data(), 1, len, f));
    fclose(f);
    return b;
}

bool all_zero(const std::vector<unsigned char> &b)
{
    for (unsigned char c : b)
        if (c)
            return false;
    // An empty vector counts as not zero; otherwise an image that could not be opened would pass
    // as cleaned.
    return !b.empty();
}

class InstallJobs : public ::testing::Test {
protected:
    // A skip or a fatal failure here keeps the test body from running, so the tests may rely on
    // the tools, the boot images and the image file being there.
    void SetUp() override
    {
        TARN_SKIP_WITHOUT_LOOP();
        for (const char *tool : {"sgdisk", "sfdisk", "partx", "fsck.exfat", "fsck.fat", "jq", "script"})
            if (!tarn_test::have_tool(tool))
                GTEST_SKIP() << tool << " is not installed";
        ASSERT_TRUE(pkg_.ok());
        if (!pkg_.full())
            GTEST_SKIP() << "needs the package fixture with boot images";
        img_ = dir_.file("disk.img");
        ASSERT_TRUE(tarn_test::make_sparse_file(img_, kDiskBytes));
    }
    // The argument asks for the boot images; full() tells in SetUp whether the package really has
    // them.
    Package pkg_{true};
    tarn_test::TempDir dir_;
    std::string img_;
};

TEST_F(InstallJobs, GptInstallUpdateAndCleanWithPlainProgressLines)
{
    Loop loop(img_);
    ASSERT_TRUE(loop.ok());
    std::string out;
    ASSERT_EQ(run_in(pkg_.path(), "install --device " + loop.path() + " --gpt --yes", "", &out), 0) << out;
    std::vector<int> percents = progress_percents(out, "install " + loop.name() + ": ");
    ASSERT_FALSE(percents.empty()) << out;
    for (size_t i = 1; i < percents.size(); i++)
        EXPECT_LT(percents[i - 1], percents[i]) << "a plain line is printed only when the percentage moves\n" << out;
    EXPECT_EQ(percents.back(), 100) << out;
    expect_contains(out, "100% finished");
    expect_contains(out, "install " + loop.name() + " finished after");
    // A rate only for steps that move data: decoding the boot images happens in memory.
    {
        std::istringstream lines(out);
        std::string line;
        int decode_lines = 0, rate_lines = 0;
        while (std::getline(lines, line)) {
            if (line.find("decoding the boot images") != std::string::npos) {
                decode_lines++;
                EXPECT_EQ(line.find("MiB/s"), std::string::npos) << line;
            }
            if (line.find("MiB/s") != std::string::npos)
                rate_lines++;
        }
        EXPECT_GT(decode_lines, 0) << out;
        EXPECT_GT(rate_lines, 0) << out;
    }
    expect_contains(out, loop.path() + " now holds Tarnwick 9.9.9-test (GPT, secure boot on).");
    expect_contains(out, "Next: copy your ISO files onto the exFAT partition labelled \"Tarnwick\" (" + loop.path() +
                             "p1), then boot from " + loop.path() + ".");
    // Secure boot on: the way through MokManager at the first boot, in its order.
    size_t at = 0;
    for (const char *step : {"Verification failed: (0x1A) Security Violation", "Enroll key from disk",
                             "the TARNWICK volume", "ENROLL_THIS_KEY_IN_MOKMANAGER.cer", "Yes", "Reboot"}) {
        size_t found = out.find(step, at);
        EXPECT_NE(found, std::string::npos) << step << "\n" << out;
        at = found == std::string::npos ? at : found;
    }
    EXPECT_EQ(out.find('\r'), std::string::npos) << "no bar redrawing when stdout is not a terminal";

    std::string sg;
    EXPECT_EQ(tarn_test::run("sgdisk -v " + quote(img_), &sg), 0) << sg;
    expect_contains(sg, "No problems found.");
    std::vector<part_range> parts = partitions(img_);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].start, 2048u);
    EXPECT_EQ(parts[1].sectors, 65536u);
    expect_partition_clean(img_, parts[0], "fsck.exfat -n");
    expect_partition_clean(img_, parts[1], "fsck.fat -n");
    EXPECT_EQ(listed_state(pkg_, loop), "1 9.9.9-test 1 1\n");
    // The partition the success text names exists, over partition 1's range.
    EXPECT_EQ(partition_node_bytes(loop.path() + "p1"), parts[0].sectors * 512);
    EXPECT_EQ(partition_node_bytes(loop.path() + "p2"), parts[1].sectors * 512);

    ASSERT_EQ(run_in(pkg_.path(), "update --device " + loop.path() + " --no-secure-boot", "", &out), 0) << out;
    expect_contains(out, "the files on it stay");
    // update asks nothing, but names the disk it writes and what is on it.
    expect_contains(out, "Disk:      " + loop.name() + " (" + loop.path() + ")\n");
    expect_contains(out, "Tarnwick:  9.9.9-test, GPT, secure boot on\n");
    expect_contains(out, "On it:     GPT: 2 partitions (1: ");
    expect_contains(out, "Mounted:   no\n");
    EXPECT_EQ(out.find("Type the disk's name"), std::string::npos) << out;
    EXPECT_EQ(out.find("MokManager"), std::string::npos) << "no MokManager steps without secure boot\n" << out;
    expect_contains(out, loop.path() + " now holds Tarnwick 9.9.9-test (GPT, secure boot off).");
    EXPECT_EQ(listed_state(pkg_, loop), "1 9.9.9-test 1 0\n");
    expect_partition_clean(img_, parts[0], "fsck.exfat -n");
    expect_partition_clean(img_, parts[1], "fsck.fat -n");

    ASSERT_EQ(run_in(pkg_.path(), "clean --device " + loop.path(), loop.name() + "\n", &out), 0) << out;
    expect_contains(out, loop.path() + " is clean.");
    EXPECT_EQ(partition_node_bytes(loop.path() + "p1"), 0u) << "a cleaned disk shows no partitions";
    EXPECT_EQ(listed_state(pkg_, loop), "0  0 0\n");
    EXPECT_TRUE(all_zero(read_head(img_, 65536))) << "the clean leaves the first 64 KiB zero";
}

// A mounted disk is unmounted before its boot parts are rewritten, and update asks for that as
// install does: the disk's name typed back, or --yes. In a mount namespace of the test's own.
TEST_F(InstallJobs, UpdateAsksBeforeItUnmountsAMountedDisk)
{
    for (const char *tool : {"mkfs.ext4", "unshare"})
        if (!tarn_test::have_tool(tool))
            GTEST_SKIP() << tool << " is not installed";
    Loop loop(img_);
    ASSERT_TRUE(loop.ok());
    std::string out;
    ASSERT_EQ(run_in(pkg_.path(), "install --device " + loop.path() + " --mbr --yes", "", &out), 0) << out;
    // Partition 1 holds a file system the kernel here can mount; the probe looks at the table and
    // partition 2 only.
    ASSERT_EQ(tarn_test::run("mkfs.ext4 -q " + loop.path() + "p1"), 0);
    std::string mnt = dir_.file("mnt");
    ASSERT_EQ(tarn_test::run("mkdir -p " + quote(mnt)), 0);
    auto in_namespace = [&](const std::string &answer, const std::string &options) {
        std::string script = "mount " + loop.path() + "p1 " + quote(mnt) + " && cd " + quote(pkg_.path()) +
                             " && { printf '%s' " + quote(answer) + " | ./tarnwick-install update --device " +
                             loop.path() + options + "; echo rc=$?; }; grep -c '^" + loop.path() +
                             "p1 ' /proc/self/mounts; true";
        std::string text;
        tarn_test::run("unshare -m --propagation private sh -c " + quote(script), &text);
        return text;
    };
    out = in_namespace("wrong\n", "");
    expect_contains(out, "Mounted:   yes, on " + mnt + "; the job unmounts it first");
    expect_contains(out, "Update: " + loop.path() + " is unmounted first; the files on it stay.");
    expect_contains(out, "the name does not match " + loop.name() + "; nothing was changed");
    expect_contains(out, "rc=1\n1\n");
    EXPECT_EQ(out.find("now holds"), std::string::npos) << out;

    out = in_namespace(loop.name() + "\n", "");
    expect_contains(out, "rc=0\n0\n");
    expect_contains(out, loop.path() + " now holds Tarnwick 9.9.9-test (MBR, secure boot on).");
    out = in_namespace("", " --yes");
    expect_contains(out, "rc=0\n0\n");
    EXPECT_EQ(out.find("Type the disk's name"), std::string::npos) << out;
}

TEST_F(InstallJobs, MbrInstallOnATerminalDrawsTheBar)
{
    Loop loop(img_);
    ASSERT_TRUE(loop.ok());
    // script gives the program a pseudo-terminal as its output.
    std::string cmd = "cd " + quote(pkg_.path()) + " && script -qec " +
                      quote(pkg_.program() + " install --device " + loop.path() +
                            " --mbr --no-secure-boot --reserve 16M --yes") +
                      " /dev/null </dev/null";
    std::string out;
    ASSERT_EQ(tarn_test::run(cmd, &out), 0) << out;
    expect_contains(out, "\r[");
    expect_contains(out, "] 100%");
    expect_contains(out, "MiB/s");
    EXPECT_EQ(out.find("MokManager"), std::string::npos) << out;
    expect_contains(out, loop.path() + " now holds Tarnwick 9.9.9-test (MBR, secure boot off).");

    std::string sf;
    ASSERT_EQ(tarn_test::run("sfdisk -d " + quote(img_), &sf), 0) << sf;
    expect_contains(sf, "label: dos");
    expect_contains(sf, "start=        2048");
    expect_contains(sf, "type=7");
    expect_contains(sf, "type=ef");
    std::vector<part_range> parts = partitions(img_);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].sectors, 65536u);
    EXPECT_EQ(parts[1].start % 8, 0u) << "aligned to 4 KiB by default";
    EXPECT_LE(parts[1].start + parts[1].sectors, kDiskBytes / 512 - 16 * 2048) << "16 MiB kept free";
    expect_partition_clean(img_, parts[0], "fsck.exfat -n");
    expect_partition_clean(img_, parts[1], "fsck.fat -n");
    EXPECT_EQ(listed_state(pkg_, loop), "1 9.9.9-test 0 0\n");
    EXPECT_EQ(partition_node_bytes(loop.path() + "p1"), parts[0].sectors * 512);
    EXPECT_EQ(partition_node_bytes(loop.path() + "p2"), parts[1].sectors * 512);
}

TEST_F(InstallJobs, AStopSignalDuringTheInstallIsHeldUntilTheDiskIsDone)
{
    Loop loop(img_);
    ASSERT_TRUE(loop.ok());
    std::string log = dir_.file("out.txt");
    // The signals go out once the job's first progress line shows that it runs (the signals are held
    // from before that line); a job that never gets there within a minute fails the test instead of
    // being signalled at a guessed moment.
    std::string cmd = "cd " + quote(pkg_.path()) + " && { " + quote(pkg_.program()) + " install --device " +
                      loop.path() + " --gpt --yes </dev/null >" + quote(log) + " 2>&1 & pid=$!; started=no; " +
                      "for i in $(seq 6000); do if grep -q '%' " + quote(log) + "; then started=yes; break; fi; " +
                      "kill -0 $pid 2>/dev/null || break; sleep 0.01; done; echo started=$started; " +
                      "kill -INT $pid; kill -TERM $pid; wait $pid; echo rc=$?; }";
    std::string rc;
    // The output is the shell's own two echo lines, started and rc; the installer writes to the
    // log file instead.
    tarn_test::run(cmd, &rc);
    std::string out;
    tarn_test::run("cat " + quote(log), &out);
    expect_contains(rc, "started=yes");
    // Status 0 shows that neither signal ended the job; a shell reports 130 or 143 for a process
    // killed by INT or TERM.
    expect_contains(rc, "rc=0");
    expect_contains(out, "goes on until it is done");
    expect_contains(out, "now holds Tarnwick 9.9.9-test");
    std::string sg;
    // An intact table shows that the job was really completed after the signals came.
    EXPECT_EQ(tarn_test::run("sgdisk -v " + quote(img_), &sg), 0) << sg;
}

TEST_F(InstallJobs, NtfsInstallWithJsonLinesForScripts)
{
    for (const char *tool : {"mkntfs", "ntfsfix", "ntfslabel", "python3"})
        if (!tarn_test::have_tool(tool))
            GTEST_SKIP() << tool << " is not installed";
    Loop loop(img_);
    ASSERT_TRUE(loop.ok());
    std::string out;
    ASSERT_EQ(run_in(pkg_.path(), "install --device " + loop.path() + " --gpt --fs ntfs --cluster 16 --json --yes", "",
                     &out),
              0)
        << out;
    // Every line is one JSON object (a strict parser on strict UTF-8); the steps climb to 100 and
    // the last line is the result.
    std::string parsed;
    ASSERT_EQ(tarn_test::run("printf '%s' " + quote(out) +
                                 " | python3 -c 'import sys, json\n"
                                 "for l in sys.stdin.buffer.read().decode(\"utf-8\").splitlines():\n"
                                 "    o = json.loads(l)\n"
                                 "    print(o[\"result\"] + \" \" + o[\"disk\"] if \"result\" in o else "
                                 "\"%d %s %d %s\" % (o[\"percent\"], o[\"phase\"], o[\"bytes\"] >= 0, "
                                 "type(o[\"rate\"]).__name__))'",
                             &parsed),
              0)
        << out << parsed;
    expect_contains(parsed, "1 starting 1 float\n");
    expect_contains(parsed, "100 finished 1 float\nsuccess " + loop.name() + "\n");
    EXPECT_EQ(out.find("Next:"), std::string::npos) << "nothing but JSON on standard output\n" << out;

    // clean reports its step and its end the same way.
    ASSERT_EQ(run_in(pkg_.path(), "clean --device " + loop.path() + " --json --yes", "", &out), 0) << out;
    ASSERT_EQ(tarn_test::run("printf '%s' " + quote(out) +
                                 " | python3 -c 'import sys, json\n"
                                 "for l in sys.stdin.buffer.read().decode(\"utf-8\").splitlines():\n"
                                 "    o = json.loads(l)\n"
                                 "    print(o[\"result\"] + \" \" + o[\"disk\"] if \"result\" in o else "
                                 "\"%d %s\" % (o[\"percent\"], o[\"phase\"]))'",
                             &parsed),
              0)
        << out << parsed;
    EXPECT_EQ(parsed, "0 clearing old partition tables\n100 finished\nsuccess " + loop.name() + "\n") << out;
    ASSERT_EQ(run_in(pkg_.path(), "install --device " + loop.path() + " --gpt --fs ntfs --cluster 16 --json --yes", "",
                     &out),
              0)
        << out;

    std::vector<part_range> parts = partitions(img_);
    ASSERT_EQ(parts.size(), 2u);
    expect_partition_clean(img_, parts[0], "ntfsfix -n");
    Loop p1(img_, "-r -o " + std::to_string(parts[0].start * 512) + " --sizelimit " +
                      std::to_string(parts[0].sectors * 512));
    ASSERT_TRUE(p1.ok());
    std::string boot;
    tarn_test::run("dd if=" + p1.path() + " bs=1 skip=13 count=1 status=none | od -An -tu1", &boot);
    EXPECT_EQ(boot, "  16\n") << "sectors per cluster";
    EXPECT_EQ(listed_state(pkg_, loop), "1 9.9.9-test 1 1\n");
}

} // namespace
