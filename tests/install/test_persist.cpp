// tarnwick-install persist on installed loop disks (exFAT and NTFS): the file the live add-on
// will map (ext4 of the family's label and tree, checked by e2fsck), and every refusal, each of
// which leaves the data partition as it was (its file list and fsck).
#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "install_test_util.h"

using namespace tarn_install_test;

namespace {

const unsigned long long kDiskBytes = 400ull << 20;

// A tiny ISO whose root holds the folder that names its live family (or none).
bool make_iso(const std::string &dir, const std::string &folder, const std::string &out)
{
    std::string tree = dir + "/tree-" + (folder.empty() ? std::string("plain") : folder);
    std::string cmd = "mkdir -p " + quote(tree + "/boot") + (folder.empty() ? "" : " " + quote(tree + "/" + folder)) +
                      " && echo x > " + quote(tree + "/boot/x") + " && xorriso -as mkisofs -quiet -R -J -o " +
                      quote(out) + " " + quote(tree) + " 2>/dev/null";
    return tarn_test::run(cmd) == 0;
}

class Persist : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        TARN_SKIP_WITHOUT_LOOP();
        for (const char *tool : {"xorriso", "mkfs.ext4", "e2fsck", "debugfs", "mount.exfat-fuse", "fsck.exfat",
                                 "ntfs-3g", "ntfsfix", "mkntfs"})
            if (!tarn_test::have_tool(tool))
                GTEST_SKIP() << tool << " is not installed";
        if (access("/dev/fuse", F_OK) != 0)
            GTEST_SKIP() << "no /dev/fuse";
        ASSERT_TRUE(pkg_.ok());
        if (!pkg_.full())
            GTEST_SKIP() << "needs the package fixture with boot images";
        fs_ = GetParam();
        // the steps are the same on NTFS: no disk is made for nothing
        if (fs_ == "ntfs" &&
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).find("ShowsItsSteps") == 0)
            GTEST_SKIP() << "the steps are the same on NTFS";
        img_ = dir_.file("disk.img");
        ASSERT_TRUE(tarn_test::make_sparse_file(img_, kDiskBytes));
        disk_ = std::make_unique<Loop>(img_);
        ASSERT_TRUE(disk_->ok());
        std::string out;
        ASSERT_EQ(run_in(pkg_.path(), "install --device " + disk_->path() + " --mbr --no-secure-boot --fs " + fs_ +
                                          " --yes", "", &out), 0) << out;
        ASSERT_TRUE(make_iso(dir_.path(), "live", dir_.file("live.iso")));
        ASSERT_TRUE(make_iso(dir_.path(), "LiveOS", dir_.file("dracut.iso")));
        ASSERT_TRUE(make_iso(dir_.path(), "", dir_.file("plain.iso")));
        ASSERT_TRUE(with_mount("mkdir -p 'mnt/Live ISOs' && cp live.iso 'mnt/Live ISOs/Debian live.iso' && "
                               "cp dracut.iso mnt/dracut.iso && cp plain.iso mnt/plain.iso", &out)) << out;
    }

    // Runs cmd in the test's folder with the data partition mounted at mnt by its FUSE driver.
    bool with_mount(const std::string &cmd, std::string *out)
    {
        std::string sectors;
        tarn_test::run("od -An -t u4 -j 458 -N 4 " + quote(img_) + " | tr -d ' \\n'", &sectors);
        // other programs attach loop devices meanwhile: losetup -f can lose the race for a free one
        std::unique_ptr<Loop> part;
        for (int tries = 0; tries < 5 && !(part && part->ok()); tries++)
            part = std::make_unique<Loop>(disk_->path(),
                                          "-o 1048576 --sizelimit " + std::to_string(std::stoull(sectors) * 512));
        if (!part->ok()) {
            *out = "no loop device for the data partition";
            return false;
        }
        std::string mnt = dir_.file("mnt");
        tarn_test::run("mkdir -p " + quote(mnt));
        std::string driver = fs_ == "ntfs" ? "ntfs-3g " : "mount.exfat-fuse ";
        // the FUSE driver writes its last sectors after umount returns: wait until it has ended
        std::string c = driver + quote(part->path()) + " " + quote(mnt) + " >/dev/null 2>&1 && cd " + quote(dir_.path()) +
                        " && { " + cmd + "; }; rc=$?; cd / && umount " + quote(mnt) +
                        "; for i in $(seq 100); do pgrep -f -- " + quote(" " + mnt + "$") +
                        " >/dev/null || break; sleep 0.1; done; exit $rc";
        return tarn_test::run(c, out) == 0;
    }
    // The files of the data partition with their sizes and a checksum of each, for "nothing changed".
    std::string listing()
    {
        std::string out;
        if (!with_mount("cd mnt && find . -type f | LC_ALL=C sort | xargs -d '\\n' sha256sum", &out))
            ADD_FAILURE() << "the data partition cannot be listed: " << out;
        return out;
    }
    int persist(const std::string &args, std::string *out)
    {
        return run_in(pkg_.path(), "persist --device " + disk_->path() + " " + args, "", out);
    }

    Package pkg_{true};
    tarn_test::TempDir dir_;
    std::string img_, fs_;
    std::unique_ptr<Loop> disk_;
};

TEST_P(Persist, MakesTheFileTheFamilyLooksFor)
{
    struct Row {
        const char *iso;
        const char *file;
        const char *label;
        const char *tree;   // a path debugfs must find in it
    } rows[] = {
        {"'/Live ISOs/Debian live.iso'", "Live ISOs/Debian live.persist", "persistence", "/persistence.conf"},
        {"/dracut.iso", "dracut.persist", "overlay", "/LiveOS/ovlwork"},
    };
    for (const Row &row : rows) {
        std::string out;
        ASSERT_EQ(persist(std::string(row.iso) + " 64M", &out), 0) << out;
        expect_contains(out, "is ready");
        std::string copy = dir_.file("persist.img");
        ASSERT_TRUE(with_mount("cp " + quote(std::string("mnt/") + row.file) + " " + quote(copy), &out)) << out;
        EXPECT_EQ(tarn_test::run("stat -c %s " + quote(copy) + " | grep -qx 67108864"), 0) << row.file;
        tarn_test::expect_checker_clean("e2fsck -n -f " + quote(copy));
        std::string label;
        tarn_test::run("e2label " + quote(copy), &label);
        EXPECT_EQ(label, std::string(row.label) + "\n") << row.file;
        std::string stat;
        EXPECT_EQ(tarn_test::run("debugfs -R " + quote(std::string("stat ") + row.tree) + " " + quote(copy), &stat), 0);
        EXPECT_EQ(stat.find("not found"), std::string::npos) << row.file << ": " << stat;
        if (std::string(row.label) == "persistence") {
            std::string conf;
            tarn_test::run("{ debugfs -R 'cat /persistence.conf' " + quote(copy) + " 2>/dev/null; }", &conf);
            EXPECT_EQ(conf, "/ union\n");
        }
    }
    // the data partition stays sound
    if (fs_ == "exfat") {
        std::string sectors;
        tarn_test::run("od -An -t u4 -j 458 -N 4 " + quote(img_) + " | tr -d ' \\n'", &sectors);
        Loop part(disk_->path(), "-r -o 1048576 --sizelimit " + std::to_string(std::stoull(sectors) * 512));
        tarn_test::expect_checker_clean("fsck.exfat -n " + part.path());
    }
}

TEST_P(Persist, RefusalsLeaveThePartitionAsItWas)
{
    std::string out;
    ASSERT_EQ(persist("/dracut.iso 64M", &out), 0) << out;
    std::string before = listing();
    ASSERT_NE(before.find("dracut.persist"), std::string::npos) << before;
    struct Row {
        const char *args;
        int status;
        const char *words;
    } rows[] = {
        {"/dracut.iso 64M", 1, "exists already; it is kept as it is"},
        {"/plain.iso 64M", 1, "is no live system"},
        {"/missing.iso 64M", 1, "is not a file on the data partition"},
        {"/nofolder/x.iso 64M", 1, "is not on the data partition"},
        {"/a/../dracut.iso 64M", 1, "must be the path of an .iso file"},
        {"/dracut.img 64M", 1, "must be the path of an .iso file"},
        {"/dracut.iso 16M", 1, "a persistence file has 64 MiB"},
        {"/dracut.iso 2G", 1, "does not fit the data partition"},
        {"dracut.iso 64M", 2, "beginning with /"},
        {"/dracut.iso", 2, "persist --device PATH takes ISO and SIZE"},
        {"/dracut.iso 64Q", 2, "SIZE is a size"},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(persist(row.args, &out), row.status) << row.args << "\n" << out;
        expect_contains(out, row.words);
    }
    EXPECT_EQ(listing(), before) << "a refused persist changed the data partition";
}

// The file is made by the engine's worker thread; the command follows it as an install, so a
// script sees each step with its percentage, in order, and then the result.
TEST_P(Persist, ShowsItsStepsAsItGoes)
{
    std::string out;
    ASSERT_EQ(persist("/dracut.iso 256M --json", &out), 0) << out;
    std::vector<std::string> phases;
    int last_percent = -1;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find("{\"phase\":\"");
        if (at != 0)
            continue;
        std::string phase = line.substr(10, line.find('"', 10) - 10);
        int percent = std::stoi(line.substr(line.find("\"percent\":") + 10));
        EXPECT_GE(percent, last_percent) << line;
        last_percent = percent;
        if (phases.empty() || phases.back() != phase)
            phases.push_back(phase);
    }
    std::vector<std::string> want = {"checking the data partition", "writing the persistence file",
                                     "making its ext4 file system", "checking the persistence file", "finished"};
    // a step may pass between two looks of the command; those it shows come in this order, the
    // writing and the end among them
    size_t w = 0;
    for (const std::string &p : phases) {
        while (w < want.size() && want[w] != p)
            w++;
        EXPECT_LT(w, want.size()) << "step \"" << p << "\" out of order:\n" << out;
    }
    EXPECT_NE(std::find(phases.begin(), phases.end(), "writing the persistence file"), phases.end()) << out;
    EXPECT_EQ(phases.empty() ? "" : phases.back(), "finished") << out;
    EXPECT_EQ(last_percent, 100) << out;
    expect_contains(out, "{\"result\":\"success\",\"command\":\"persist\"");
}

// A data partition whose file system fails its check is not written (here: exFAT's boot region
// checksum overwritten in the main and the backup boot region).
TEST_P(Persist, ADamagedFileSystemIsNotWritten)
{
    if (fs_ != "exfat")
        GTEST_SKIP() << "the damage is made in exFAT's boot region";
    std::string before = listing();
    std::string save = "dd if=" + quote(img_) + " bs=512 skip=2059 count=13 status=none";
    ASSERT_EQ(tarn_test::run(save + " of=" + quote(dir_.file("boot-sectors"))), 0);
    // Damage and repair go through the disk's loop device, whose page cache the engine and the
    // listing read: written into the image file behind it, they could meet stale cached sectors.
    for (int sector : {11, 23})
        ASSERT_EQ(tarn_test::run("printf 'XXXXXXXX' | dd of=" + quote(disk_->path()) + " bs=1 seek=" +
                                 std::to_string(1048576 + sector * 512) + " conv=notrunc,fsync status=none"), 0);
    std::string out;
    EXPECT_EQ(persist("/dracut.iso 64M", &out), 1) << out;
    expect_contains(out, "damaged or could not be checked");
    // with the two sectors put back, the files are those of before: no persistence file was made
    ASSERT_EQ(tarn_test::run("dd if=" + quote(dir_.file("boot-sectors")) + " of=" + quote(disk_->path()) +
                             " bs=512 seek=2059 conv=notrunc,fsync status=none"), 0);
    EXPECT_EQ(listing(), before);
}

INSTANTIATE_TEST_SUITE_P(DataPartition, Persist, ::testing::Values("exfat", "ntfs"));

} // namespace
