// Disk table rules and the records of real devices: name filter, partition names, size text,
// device types, ordering, sysfs and /proc readers, mount matching and unmounting.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <cstring>
#include <dirent.h>
#include <map>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

#include "disk.h"
#include "mount_table.h"
#include "log_capture.h"
#include "shell_helpers.h"
#include "test_util.h"

using tarn_test::TempDir;

namespace {

// The text is sought in all messages joined together, so a text of several lines also demands that
// those lines follow one another in that order.
bool log_has(const LogCapture &log, const std::string &text)
{
    return log.messages().find(text) != std::string::npos;
}

// Creates or fills the named file and returns its path, ready to be passed to the readers that
// take a file path in place of the one under /proc.
std::string write_temp(const TempDir &dir, const std::string &name, const std::string &text)
{
    std::string path = dir.file(name);
    tarn_test::write_file(path, text.data(), text.size());
    return path;
}

} // namespace

// The table shows two kinds of rule. "loop" is a bare prefix, so "loopy" is skipped as well, while
// "dm-" and "sr" need a digit after them: "dm-0" and "sr0" are skipped, "dm-" and "sra" are kept.
// Names that start with a dot are skipped too.
TEST(DiskRules, SysBlockNameFilter)
{
    struct {
        const char *name;
        int skipped;
    } cases[] = {
        {"loop0", 1}, {"loopy", 1}, {"ram1", 1}, {"zram0", 1}, {"dm-0", 1}, {"sr0", 1}, {".x", 1},
        {".", 1},     {"..", 1},    {"dm", 0},   {"dmx", 0},   {"dm-", 0},  {"sra", 0}, {"srx", 0},
        {"sda", 0},   {"nvme0n1", 0}, {"mmcblk0", 0}, {"vda", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tarnwick_disk_name_skipped(c.name), c.skipped) << c.name;
}

// Loop devices are left out by name, except those attached to a file (an image): they are listed,
// so the window and list --all can show an image like a disk.
TEST(DiskRules, LoopDevicesOverAFileAreListed)
{
    tarn_test::TempDir sys;
    ASSERT_EQ(tarn_test::run("cd " + tarn_test::quote(sys.path()) +
                             " && mkdir -p loop0/loop loop1 loopy/loop sda ram0/loop && touch loop0/loop/backing_file "
                             "loopy/loop/backing_file ram0/loop/backing_file"),
              0);
    struct {
        const char *name;
        int listed;
    } cases[] = {{"loop0", 1}, {"loop1", 0}, {"loopy", 1}, {"sda", 1}, {"ram0", 0}, {"loop9", 0}, {"dm-0", 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(tarnwick_disk_listed_in(sys.path().c_str(), c.name), c.listed) << c.name;
        EXPECT_EQ(tarnwick_disk_is_image_loop_in(sys.path().c_str(), c.name), c.listed && c.name[0] == 'l') << c.name;
    }
}

// An image file on a loop device carries one mark, the front end's own, in place of the type name
// "(loopback)"; every other disk shows its model text as the record holds it, without blanks at
// either end.
TEST(DiskRules, ShownModelMarksAnImageOnce)
{
    struct {
        const char *model;
        int image;
        const char *shown;
    } cases[] = {
        {"  (loopback)", 1, "(image file)"},
        {"(loopback)", 1, "(image file)"},
        {"Acme Image (loopback)", 1, "Acme Image (image file)"},
        {"  (loopback)", 0, "(loopback)"},
        {"SanDisk Ultra (USB)", 0, "SanDisk Ultra (USB)"},
        {" SanDisk Ultra (USB) ", 0, "SanDisk Ultra (USB)"},
        {"(loopback) stick", 1, "(loopback) stick (image file)"},
        {"", 1, "(image file)"},
    };
    for (const auto &c : cases) {
        char out[256];
        tarnwick_shown_model_text(c.model, c.image, "(image file)", out, sizeof(out));
        EXPECT_STREQ(out, c.shown) << "'" << c.model << "' image " << c.image;
    }
    char small[8];
    tarnwick_shown_model_text("  (loopback)", 1, "(image file)", small, sizeof(small));
    EXPECT_STREQ(small, "(image ");
}

// Names of the nvme, mmcblk and nbd kind take a "p" before the partition number, the sd and vda
// kind take the bare number. In the 31-character case the last character of the disk name and the
// number are both cut off, so the two partition names come out the same, while the disk's own name
// and path stay whole.
TEST(DiskRules, PartitionNamesAndPaths)
{
    struct {
        const char *name, *part1, *part2;
    } cases[] = {
        {"nvme0n1", "nvme0n1p1", "nvme0n1p2"}, {"sdb", "sdb1", "sdb2"}, {"mmcblk0", "mmcblk0p1", "mmcblk0p2"},
        {"nbd3", "nbd3p1", "nbd3p2"},          {"vda", "vda1", "vda2"},
        // a 31-character name leaves room for 30 characters of partition name only
        {"abcdefghijklmnopqrstuvwxyz01234", "abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrstuvwxyz0123"},
    };
    for (const auto &c : cases) {
        tarnwick_disk d;
        memset(&d, 0, sizeof(d));
        tarnwick_fill_disk_names(&d, c.name);
        EXPECT_STREQ(d.disk_name, c.name);
        EXPECT_EQ(std::string(d.disk_path), std::string("/dev/") + c.name);
        EXPECT_STREQ(d.part1_name, c.part1) << c.name;
        EXPECT_STREQ(d.part2_name, c.part2) << c.name;
        EXPECT_EQ(std::string(d.part1_path), std::string("/dev/") + c.part1);
        EXPECT_EQ(std::string(d.part2_path), std::string("/dev/") + c.part2);
    }
}

// The text favours the size printed on the package. 500107862016 bytes are about 500.1 decimal GB,
// 2.3 % below 512, and become "512 GB"; 120034123776 bytes are 6.2 % below 128 and stay at the
// truncated "120 GB". 8589934592 bytes are exactly 8 GiB and give "8 GB".
TEST(DiskRules, SizeText)
{
    struct {
        unsigned long long bytes;
        const char *text;
    } cases[] = {
        {0, "0 MB"},
        {8589934592ULL, "8 GB"},
        {16008609792ULL, "16 GB"},
        {500107862016ULL, "512 GB"},
        {120034123776ULL, "120 GB"},
        {3000592982016ULL, "3000 GB"},
        {2199023255552ULL, "2048 GB"}, // 2 TiB, a whole number of GiB
        {104857600ULL, "100 MB"},      // below a gigabyte: in MB, never "0 GB"
        {536870912ULL, "512 MB"},
        {1000000000ULL, "1 GB"},
        {31914983424ULL, "32 GB"},     // a "32 GB" stick, 0.3 % off
        {1950000000ULL, "2 GB"},       // 2.5 % below 2
        {1890000000ULL, "1 GB"},       // 5.5 % below 2: no candidate, truncated
    };
    for (const auto &c : cases) {
        tarnwick_disk d;
        memset(&d, 0, sizeof(d));
        d.size_in_byte = c.bytes;
        tarnwick_fill_size_text(&d);
        EXPECT_STREQ(d.human_readable_size, c.text) << c.bytes;
    }
}

// A vendor given as a hexadecimal id is turned into a name where it is known, and left out where
// it is not: 0x9999 adds nothing, yet the model after it is kept. For 0x1af4 the device id refines
// the text, and an unknown one such as 0x7777 falls back to "Virtio". With no parts at all, the
// type in brackets stands alone without a leading blank.
TEST(DiskRules, ModelText)
{
    struct {
        const char *vendor, *model, *device;
        const char *text;
    } cases[] = {
        {"SanDisk", "Ultra Fit", "", "SanDisk Ultra Fit (USB)"},
        {"0x1af4", "", "0x0002", "Virtio Block Device (USB)"},
        {"0x1af4", "", "0x7777", "Virtio (USB)"},
        {"0x8086", "SSDPEKNW", "", "Intel SSDPEKNW (USB)"},
        {"0x9999", "Disk X", "", "Disk X (USB)"},
        {"0x9999", "", "", "(USB)"},
        {"", "", "", "(USB)"},
    };
    for (const auto &c : cases) {
        char out[256];
        tarnwick_model_text(c.vendor, c.model, c.device, "USB", out, sizeof(out));
        EXPECT_STREQ(out, c.text) << c.vendor << " " << c.model;
    }
}

TEST(DiskRules, DeviceTypes)
{
    TempDir dir;
    // virtblk has no fixed major number, so the classifier needs this list to know that 254
    // belongs to it. The entry for 254 among the character devices must not be what decides.
    std::string devices = write_temp(dir, "devices",
                                     "Character devices:\n  1 mem\n 254 virtblk\n\nBlock devices:\n"
                                     "  7 loop\n  8 sd\n  9 md\n254 virtblk\n259 blkext\n");
    // The link separates USB sticks from other SCSI disks: sdb and sda share major 8, but only the
    // path of sdb runs through a usb node, which makes it type 2 and not 1. With no link, as for
    // sdq, the result is 1.
    struct {
        const char *name, *link;
        int major, minor, type;
    } cases[] = {
        {"sdb", "../devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host3/block/sdb", 8, 16, 2},
        {"sda", "../devices/pci0000:00/ata1/host0/block/sda", 8, 0, 1},
        {"sdq", nullptr, 65, 0, 1},
        {"sdb1", nullptr, 8, 17, 23}, // a partition's minor is not a disk's
        {"hda", nullptr, 3, 0, 3},
        {"hdb", nullptr, 3, 64, 3},
        {"rd0", nullptr, 48, 8, 4},
        {"ida0", nullptr, 104, 16, 5},
        {"ataraid0", nullptr, 114, 0, 7},
        {"hdi", nullptr, 80, 0, 8},
        {"ubda", nullptr, 98, 0, 9},
        {"dasda", nullptr, 94, 4, 10},
        {"iseries", nullptr, 112, 8, 11},
        {"sx8", nullptr, 161, 32, 12},
        {"xvda", nullptr, 202, 16, 14},
        {"mmcblk0", nullptr, 179, 0, 15},
        {"mmcblk1", nullptr, 179, 4, 23},
        {"vda", "../devices/pci0000:00/0000:00:05.0/virtio2/block/vda", 254, 0, 16},
        {"etherd", nullptr, 152, 0, 17},
        {"md0", nullptr, 9, 0, 18},
        {"loop3", nullptr, 7, 3, 19},
        {"nvme0n1", nullptr, 259, 0, 20},
        {"pmem0", nullptr, 259, 1, 22},
        {"nbd0", nullptr, 259, 2, 23}, // blkext, but neither nvme nor pmem
        {"ram0", nullptr, 1, 0, 21},
        {"odd", nullptr, 250, 0, 23},
    };
    // The minor must be one that a whole disk can have. With major 179, minor 0 gives type 15 and
    // minor 4 gives 23, the unknown type; 8:17 fails in the same way, as sd disks lie 16 minors
    // apart. Major 259 is shared, so there the name decides between nvme, pmem and unknown.
    for (const auto &c : cases)
        EXPECT_EQ(tarnwick_classify_dev_type(c.name, c.link, c.major, c.minor, devices.c_str()), c.type) << c.name;

    EXPECT_STREQ(tarnwick_dev_type_name(2), "USB");
    EXPECT_STREQ(tarnwick_dev_type_name(15), "sd/mmc");
    EXPECT_STREQ(tarnwick_dev_type_name(22), "pmem");
    // Type 23 and a number outside the table, such as -1, yield the same text, so a caller can
    // print the result without a range check.
    EXPECT_STREQ(tarnwick_dev_type_name(23), "unknown");
    EXPECT_STREQ(tarnwick_dev_type_name(-1), "unknown");
}

// A driver counts as registered when its number and its name stand together on one line of the
// block section.
TEST(DiskRules, BlockMajorRegistration)
{
    TempDir dir;
    // The character section lists the same numbers; only the block section counts.
    std::string devices = write_temp(dir, "devices",
                                     "Character devices:\n  8 sdchar\n 10 misc\n\nBlock devices:\n"
                                     "  8 sd\n 65 sd\n254 virtblk\n");
    EXPECT_EQ(tarnwick_check_blk_major_in(devices.c_str(), 8, "sd"), 1);
    EXPECT_EQ(tarnwick_check_blk_major_in(devices.c_str(), 65, "sd"), 1);
    EXPECT_EQ(tarnwick_check_blk_major_in(devices.c_str(), 8, "sdchar"), 0);
    EXPECT_EQ(tarnwick_check_blk_major_in(devices.c_str(), 10, "misc"), 0);
    EXPECT_EQ(tarnwick_check_blk_major_in(devices.c_str(), 254, "virtblk"), 1);
    // 25 is the beginning of 254, so this fails if the numbers are compared as text prefixes and
    // not as whole numbers.
    EXPECT_EQ(tarnwick_check_blk_major_in(devices.c_str(), 25, "virtblk"), 0);
    // A list that cannot be opened answers "not registered" and is no error of its own.
    EXPECT_EQ(tarnwick_check_blk_major_in(dir.file("missing").c_str(), 8, "sd"), 0);
    if (access("/dev/loop-control", F_OK) == 0) { // the live file registers the loop driver
        EXPECT_EQ(tarnwick_check_blk_major(7, "loop"), 1);
        EXPECT_EQ(tarnwick_check_blk_major(7, "virtblk"), 0);
    }
}

// Type 2 goes to the front and the other types have no rank among themselves: nvme0n1 with type 20
// comes before sdb with type 1 because of its name. Names compare as plain text, so "sdaa" stands
// between "sda" and "sdc".
TEST(DiskRules, SortPutsUsbFirstThenNames)
{
    struct {
        const char *name;
        int type;
    } input[] = {{"sdc", 2}, {"nvme0n1", 20}, {"sda", 2}, {"vda", 16}, {"sdb", 1}, {"sdaa", 2}};
    const char *expected[] = {"sda", "sdaa", "sdc", "nvme0n1", "sdb", "vda"};
    std::vector<tarnwick_disk> list(6);
    for (size_t i = 0; i < list.size(); i++) {
        memset(&list[i], 0, sizeof(tarnwick_disk));
        tarnwick_fill_disk_names(&list[i], input[i].name);
        list[i].type = input[i].type;
        list[i].head_sectors[0] = static_cast<uint8_t>(i); // the whole record travels with its name
    }
    tarnwick_sort_disks(list.data(), static_cast<int>(list.size()));
    for (size_t i = 0; i < list.size(); i++) {
        EXPECT_STREQ(list[i].disk_name, expected[i]) << i;
        // The byte stored before sorting is the index into input, so this leads from the sorted
        // record back to its first place and shows that the fields moved along with the name.
        EXPECT_STREQ(input[list[i].head_sectors[0]].name, list[i].disk_name);
    }
}

// A sysfs tree of made-up disks: each entry "name major:minor [parent]" becomes a directory with a
// dev file (partitions inside their disk's directory, with a partition file) and a dev/block link.
class FakeSysfs {
public:
    // The numbers are "major:minor" as text, and parent is null for a whole disk.
    struct Dev {
        const char *name, *numbers, *parent;
    };
    // A parent must come before its partitions in the list, because its directory is looked up in
    // dirs_ and a name not entered yet yields an empty path there.
    explicit FakeSysfs(const std::vector<Dev> &devs)
    {
        run("mkdir -p '" + root() + "/dev/block'");
        for (const Dev &d : devs) {
            std::string dir = d.parent ? dirs_[d.parent] + "/" + d.name : root() + "/devices/" + d.name;
            dirs_[d.name] = dir;
            // The link under dev/block is named after the device number and leads to the
            // directory, which is how a reader that knows no more than the number finds the
            // device. The partition file tells a partition from a whole disk.
            run("mkdir -p '" + dir + "' && echo " + d.numbers + " > '" + dir + "/dev'" +
                (d.parent ? " && echo 1 > '" + dir + "/partition'" : std::string()) + " && ln -sfn '" + dir + "' '" +
                root() + "/dev/block/" + d.numbers + "'");
        }
    }
    // Makes name stand on slave (an LVM or RAID device over a partition).
    void stack(const std::string &name, const std::string &slave)
    {
        // As in the real sysfs, the upper device lists what it stands on in its slaves directory,
        // as links to the lower devices' directories.
        run("mkdir -p '" + dirs_[name] + "/slaves' && ln -sfn '" + dirs_[slave] + "' '" + dirs_[name] + "/slaves/" +
            slave + "'");
    }
    std::string root() const { return dir_.path() + "/sys"; }
    std::string file(const std::string &name, const std::string &text) const { return write_temp(dir_, name, text); }

private:
    // ASSERT_EQ needs a function that returns void, which a constructor is not. A failure leaves
    // just this helper and marks the test as failed, while the caller goes on.
    static void run(const std::string &cmd) { ASSERT_EQ(tarn_test::run(cmd), 0) << cmd; }
    TempDir dir_;
    // Maps each device name to its directory; partitions and stacked devices are placed with its
    // help.
    std::map<std::string, std::string> dirs_;
};

// Blanks, tabs, newlines and backslashes appear in the mount tables as a backslash and three octal
// digits. Decoding runs over the text once: "\134040" becomes a backslash followed by "040" and is
// not decoded again into a blank. A sequence with a wrong digit, like "\08o", or one cut short,
// like "\04", is kept as it is.
TEST(DiskMount, EscapesOfTheMountTablesAreDecoded)
{
    struct {
        const char *in, *out;
    } cases[] = {
        {"/media/my\\040disk", "/media/my disk"}, {"/a\\011b", "/a\tb"},         {"/a\\012b", "/a\nb"},
        {"/back\\134slash", "/back\\slash"},      {"/x\\134040y", "/x\\040y"},   {"/not\\08octal", "/not\\08octal"},
        {"/cut\\04", "/cut\\04"},                 {"", ""},
    };
    for (const auto &c : cases) {
        char out[64];
        ASSERT_EQ(tarnwick_unescape_mount_text(c.in, strlen(c.in), out, sizeof(out)), 0) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
    }
    char small[8];
    // The 12 characters do not fit into 8 bytes, and the call must report that through its result
    // so that a shortened path is not taken for a real mount point.
    EXPECT_NE(tarnwick_unescape_mount_text("/a/very/long", 12, small, sizeof(small)), 0);
}

// Mounts belong to a disk by device number: a source text that names another disk, or one whose
// name merely begins the same way, changes nothing.
TEST(DiskMount, MountsAreMatchedByDeviceNumber)
{
    // The numbers carry the truth in this test. sda and sdaa have names where one begins the
    // other, and the mount table below swaps their source texts on purpose.
    FakeSysfs sys({{"sda", "8:0", nullptr},
                   {"sda1", "8:1", "sda"},
                   {"sdaa", "65:160", nullptr},
                   {"sdaa1", "65:161", "sdaa"},
                   {"nvme0n1", "259:0", nullptr},
                   {"nvme0n1p2", "259:2", "nvme0n1"},
                   {"sdb", "8:16", nullptr}});
    std::string mi = sys.file("mountinfo", "22 1 0:21 / /sys rw - sysfs sysfs rw\n"
                                           "30 1 65:161 / /media/x rw - vfat /dev/sda1 rw\n"
                                           "31 1 8:1 / /media/my\\040disk\\011tab\\012nl\\134back rw shared:1 - vfat "
                                           "/dev/sdaa9 rw\n"
                                           "32 1 259:2 / /boot rw - vfat /dev/nvme0n1p2 rw\n"
                                           "33 1 8:0 / /whole rw - ext4 /dev/sda rw\n"
                                           "broken line\n");
    // A whole disk gathers its own mounts and those of its partitions, in the order of the table:
    // 8:0 finds the mount of 8:1 and then "/whole". Asked for the partition 8:1 itself, the
    // function gives that one mount and not the disk's.
    struct {
        unsigned major, minor;
        std::vector<std::string> points;
    } cases[] = {
        {8, 0, {"/media/my disk\ttab\nnl\\back", "/whole"}},
        {65, 160, {"/media/x"}},
        {259, 0, {"/boot"}},
        {8, 16, {}},
        {8, 1, {"/media/my disk\ttab\nnl\\back"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> points;
        EXPECT_EQ(tarnwick_disk_mount_points_in(mi.c_str(), sys.root().c_str(), c.major, c.minor, &points),
                  static_cast<int>(c.points.size()));
        EXPECT_EQ(points, c.points) << c.major << ":" << c.minor;
    }
    std::vector<std::string> none;
    // A mount table that cannot be read counts as no mounts.
    EXPECT_EQ(tarnwick_disk_mount_points_in("/nonexistent/mountinfo", sys.root().c_str(), 8, 0, &none), 0);
}

// A real loop device mounted twice through a link (so no source text names it) under names with a
// blank and a backslash, and a tmpfs whose source text is the device's path: the engine unmounts
// the loop's mounts, latest first, and leaves the tmpfs.
TEST(DiskMount, UnmountsTheDisksMountsOnly)
{
    TARN_SKIP_WITHOUT_LOOP();
    if (!tarn_test::have_tool("mkfs.ext4"))
        GTEST_SKIP() << "mkfs.ext4 is not installed";
    LogCapture log;
    TempDir dir;
    ASSERT_TRUE(tarn_test::make_sparse_file(dir.file("ext4.img"), 16 << 20));
    tarn_test::LoopDevice loop(dir.file("ext4.img"));
    ASSERT_TRUE(loop.ok());
    ASSERT_EQ(tarn_test::run("mkfs.ext4 -q " + loop.path() + " && ln -s " + loop.path() + " '" +
                             dir.file("alias") + "'"),
              0);
    // The C++ escape leaves a single backslash in the name, so the mount table will show both the
    // blank and the backslash in octal form.
    std::string outer = dir.path() + "/my disk\\x", inner = outer + "/inner", other = dir.path() + "/other";
    struct detach_all { // leaves no mount behind when an assertion ends the test early
        std::vector<std::string> points;
        ~detach_all()
        {
            for (auto it = points.rbegin(); it != points.rend(); ++it)
                umount2(it->c_str(), MNT_DETACH);
        }
    } guard;
    ASSERT_EQ(tarn_test::run("mkdir -p '" + outer + "' '" + other + "'"), 0);
    // The points are entered before the first mount, so a failure at any later step is covered.
    // Walking them backwards takes inner before outer. The guard is declared after dir and loop
    // and therefore runs before the loop device is detached and the directory removed; points
    // already unmounted simply fail there, and the result is ignored.
    guard.points = {other, outer, inner};
    ASSERT_EQ(mount(loop.path().c_str(), other.c_str(), "tmpfs", 0, "size=64k"), 0); // source text only
    ASSERT_EQ(mount(dir.file("alias").c_str(), outer.c_str(), "ext4", 0, nullptr), 0);
    // The directory for the second mount lies inside the first, so it can be made only after outer
    // is mounted.
    ASSERT_EQ(mkdir(inner.c_str(), 0755), 0);
    // The same file system is mounted again inside itself, which gives one device two mounts that
    // depend on each other.
    ASSERT_EQ(mount(dir.file("alias").c_str(), inner.c_str(), "ext4", 0, nullptr), 0);

    EXPECT_EQ(tarnwick_is_disk_mounted(loop.path().c_str()), 1);
    tarnwick_try_umount_disk(loop.path().c_str());
    EXPECT_EQ(tarnwick_is_disk_mounted(loop.path().c_str()), 0);
    // outer is busy while inner is mounted within it, so inner must go first. Both messages are
    // sought as one text, which checks the order and that nothing is logged between them.
    EXPECT_TRUE(log_has(log, "umount <" + loop.path() + "> <" + inner + "> [ success ]\n" + "umount <" +
                                 loop.path() + "> <" + outer + "> [ success ]\n"))
        << log.messages();
    // This succeeds only if the tmpfs is still mounted, and it also cleans up.
    EXPECT_EQ(umount(other.c_str()), 0) << "the tmpfs that only names the device was unmounted";
}

// Made-up device numbers (majors above 400) that no real device here has.
TEST(SystemDisk, DisksTheSystemStandsOn)
{
    TempDir tmp;
    struct stat st;
    ASSERT_EQ(stat(tmp.path().c_str(), &st), 0);
    // The swap file below is a real one in the temporary directory, so its device number is that
    // of the file system there. Giving this number to "swapfs" under sde makes the search for the
    // swap's disk end in the made-up tree.
    std::string swap_fs = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    FakeSysfs sys({{"vda", "453:0", nullptr},     {"vda1", "453:1", "vda"},  {"sdb", "408:16", nullptr},
                   {"sdb1", "408:17", "sdb"},       {"sdc", "408:32", nullptr},  {"sdc1", "408:33", "sdc"},
                   {"dm-0", "454:0", nullptr},    {"sdd", "408:48", nullptr},  {"sdd1", "408:49", "sdd"},
                   {"sde", "408:64", nullptr},      {"sdf", "408:80", nullptr},  {"sdf1", "408:81", "sdf"},
                   {"sdg", "408:96", nullptr},      {"sdg1", "408:97", "sdg"},   {"swapfs", swap_fs.c_str(), "sde"}});
    // sdc1 is not mounted itself. Its disk is in use through dm-0 above it, which is mounted at
    // /srv.
    sys.stack("dm-0", "sdc1");
    // Not each mount makes a system disk. /, /boot/efi, /usr and /srv do, but sdf under /media
    // does not, and neither does sdg: its mount point /boot/efi/x merely begins like one that
    // counts.
    std::string mi = sys.file("mountinfo", "20 1 453:1 / / rw - ext4 /dev/vda1 rw\n"
                                           "21 20 408:17 / /boot/efi rw - vfat /dev/sdb1 rw\n"
                                           "22 20 454:0 / /srv rw - ext4 /dev/mapper/vg-srv rw\n"
                                           "23 20 408:49 / /usr rw - ext4 /dev/sdd1 rw\n"
                                           "24 20 408:81 / /media/usb\\040stick rw - vfat /dev/sdf1 rw\n"
                                           "25 20 408:97 / /boot/efi/x rw - vfat /dev/sdg1 rw\n");
    std::string swapfile = tmp.file("swap file");
    ASSERT_TRUE(tarn_test::write_file(swapfile, "x", 1));
    // The kernel writes a blank in a swap file's path as \040, while the expected reason holds the
    // decoded path.
    std::string swaps = sys.file("swaps", "Filename\tType\tSize\tUsed\tPriority\n" + tmp.path() +
                                              "/swap\\040file file 1024 0 -2\n");
    // The reason names the mount point itself, except for a stacked device, where it gives the
    // upper device and its mount point in brackets.
    struct {
        const char *disk;
        unsigned major, minor;
        const char *reason; // null: not a system disk
    } cases[] = {
        {"vda", 453, 0, "holds /"},
        {"sdb", 408, 16, "holds /boot/efi"},
        {"sdc", 408, 32, "holds a member of the mounted LVM/RAID device /dev/mapper/vg-srv (/srv)"},
        {"sdd", 408, 48, "holds /usr"},
        {"sde", 408, 64, nullptr}, // filled in below: the swap file's file system
        {"sdf", 408, 80, nullptr},
        {"sdg", 408, 96, nullptr},
    };
    std::string swap_reason = "holds an active swap (" + swapfile + ")";
    for (const auto &c : cases) {
        // Starts out empty so that a failure message for a disk without a reason prints no stray
        // bytes.
        char reason[160] = "";
        const char *want = strcmp(c.disk, "sde") == 0 ? swap_reason.c_str() : c.reason;
        int got = tarnwick_system_disk_reason_in(sys.root().c_str(), mi.c_str(), swaps.c_str(), c.major, c.minor,
                                                 reason, sizeof(reason));
        EXPECT_EQ(got, want ? 1 : 0) << c.disk << ": " << reason;
        if (want) {
            EXPECT_STREQ(reason, want) << c.disk;
        }
    }
}

// The disk of this machine's own / is found as what it is, by reading only.
TEST(SystemDisk, TheRunningSystemsRootDisk)
{
    struct stat st;
    ASSERT_EQ(stat("/", &st), 0);
    std::vector<uint64_t> disks;
    // Walks from the device that holds / down to the whole disks under it. A result packs the
    // major number into the upper 32 bits and the minor into the lower 32, which is why the call
    // below splits it again.
    tarnwick_disks_under("/sys", major(st.st_dev), minor(st.st_dev), &disks);
    // Major 0 is what Linux gives to file systems without a block device of their own, such as
    // overlayfs or tmpfs, as is common in containers.
    if (major(st.st_dev) == 0 || disks.empty())
        GTEST_SKIP() << "/ is not on a block device here";
    char reason[160] = "";
    EXPECT_EQ(tarnwick_system_disk_reason(static_cast<unsigned>(disks[0] >> 32),
                                          static_cast<unsigned>(disks[0] & 0xFFFFFFFFu), reason, sizeof(reason)),
              1);
    EXPECT_STREQ(reason, "holds /");
}

TEST(DiskSysfs, FileLine)
{
    LogCapture log;
    TempDir dir;
    write_temp(dir, "vendor", "  Kingston \t\r\n");
    write_temp(dir, "long", "0123456789abcdef");
    write_temp(dir, "cut", "ab  cd\n");
    // Room for four characters and the terminator, smaller than the line in "cut", to show that a
    // long line is shortened and not refused.
    char buf[5];
    ASSERT_EQ(tarnwick_get_sys_file_line(buf, sizeof(buf), "%s/%s", dir.path().c_str(), "cut"), 0);
    EXPECT_STREQ(buf, "ab"); // four bytes read, then the trailing blanks removed
    char big[32];
    ASSERT_EQ(tarnwick_get_sys_file_line(big, sizeof(big), "%s/vendor", dir.path().c_str()), 0);
    // The blank, tab, carriage return and newline at the end are removed, but the two blanks in
    // front stay.
    EXPECT_STREQ(big, "  Kingston");
    ASSERT_EQ(tarnwick_get_sys_file_line(big, sizeof(big), "%s/long", dir.path().c_str()), 0);
    EXPECT_STREQ(big, "0123456789abcdef");

    // On a missing file the call returns 1 and leaves the buffer alone, so a caller can fill in a
    // default beforehand.
    strcpy(big, "keep");
    EXPECT_EQ(tarnwick_get_sys_file_line(big, sizeof(big), "%s/nothing", dir.path().c_str()), 1);
    EXPECT_STREQ(big, "keep");
    EXPECT_TRUE(log_has(log, dir.path() + "/nothing not exist \n"));
}

// The machine's own disks: only read (sysfs, and the probe's reads of each disk).
TEST(DiskTable, EnumeratesSysBlock)
{
    // Loop devices over a file are listed, and other programs attach and detach them at any time:
    // the entries are read before and after, and only those there both times must be in the table.
    auto listed_now = [] {
        std::vector<std::string> names;
        if (DIR *d = opendir("/sys/block")) {
            while (struct dirent *e = readdir(d))
                if (tarnwick_disk_listed_in("/sys/block", e->d_name))
                    names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    };
    std::vector<std::string> before = listed_now();
    LogCapture log;
    ASSERT_EQ(tarnwick_disk_list_alloc(), 0);
    g_disk_num = 0;
    tarnwick_disk_enumerate_all();
    EXPECT_TRUE(log_has(log, "tarnwick_disk_enumerate_all\n"));
    std::vector<std::string> after = listed_now();

    std::vector<std::string> names = before; // every name seen
    for (const std::string &n : after)
        if (std::find(names.begin(), names.end(), n) == names.end())
            names.push_back(n);
    if (names.size() <= static_cast<size_t>(TARN_DISK_MAX)) {
        for (const std::string &n : before) {
            if (std::find(after.begin(), after.end(), n) != after.end()) {
                EXPECT_GE(tarnwick_disk_table_find(n.c_str()), 0) << n << " is missing";
            }
        }
    }
    ASSERT_LE(g_disk_num, TARN_DISK_MAX);
    for (int i = 0; i < g_disk_num; i++) {
        const tarnwick_disk &d = g_disk_list[i];
        // A loop device attached and detached by another test while the table was read is in
        // neither listing; every other entry must be in one of them.
        bool seen = std::find(names.begin(), names.end(), d.disk_name) != names.end();
        EXPECT_TRUE(seen || strncmp(d.disk_name, "loop", 4) == 0) << d.disk_name;
        EXPECT_EQ(std::string(d.disk_path), std::string("/dev/") + d.disk_name);
        EXPECT_NE(std::string(d.disk_model).find(std::string("(") + tarnwick_dev_type_name(d.type) + ")"),
                  std::string::npos) << d.disk_model;
        EXPECT_TRUE(log_has(log, std::string("get disk info ") + d.disk_name + "\n"));
        if (i > 0) {
            const tarnwick_disk &p = g_disk_list[i - 1];
            bool ordered = (p.type == 2 && d.type != 2) ||
                           ((p.type == 2) == (d.type == 2) && strcmp(p.disk_name, d.disk_name) < 0);
            EXPECT_TRUE(ordered) << p.disk_name << " before " << d.disk_name;
        }
    }
    tarnwick_disk_list_free();
    EXPECT_EQ(g_disk_list, nullptr);
    EXPECT_EQ(g_disk_num, 0);
}

TEST(DiskTable, StartupDump)
{
    LogCapture log;
    ASSERT_EQ(tarnwick_disk_list_alloc(), 0);
    tarnwick_log_disk_dump();
    // With no disks the dump is the headline alone.
    EXPECT_EQ(log.messages(), "============= DISK DUMP ============\n");
    log.clear();

    // The records are filled by hand, so the expected text does not depend on the machine. The
    // count is set afterwards, because the dump goes by g_disk_num.
    tarnwick_disk *d = g_disk_list;
    tarnwick_fill_disk_names(&d[0], "sdb");
    d[0].size_in_byte = 16008609792ULL;
    tarnwick_fill_size_text(&d[0]);
    strcpy(d[0].disk_model, "SanDisk Cruzer (USB)");
    d[0].installed = 1;
    strcpy(d[0].installed_ver, "1.0.09");
    d[0].installed_partstyle = 1;
    d[0].installed_secure_boot = 1;
    d[0].preserve_space = 1048576;
    tarnwick_fill_disk_names(&d[1], "nvme0n1");
    // For the second disk the installed field is not set here, so the "NA" in the dump relies on
    // the allocated table starting out as zeros. The blank in front of the model is kept, hence
    // two blanks after "[512 GB]".
    strcpy(d[1].human_readable_size, "512 GB");
    strcpy(d[1].disk_model, " Samsung (nvme)");
    g_disk_num = 2;
    tarnwick_log_disk_dump();
    EXPECT_EQ(log.messages(), "============= DISK DUMP ============\n"
                              "/dev/sdb [16 GB] SanDisk Cruzer (USB)\tTarnwick: 1.0.09 GPT secureboot:1 preserve:1048576\n"
                              "/dev/nvme0n1 [512 GB]  Samsung (nvme)\tTarnwick: NA\n");
    tarnwick_disk_list_free();
}

TEST(DiskTable, LoopDeviceRecord)
{
    TARN_SKIP_WITHOUT_LOOP();
    LogCapture log;
    TempDir dir;
    ASSERT_TRUE(tarn_test::make_sparse_file(dir.file("disk.img"), 100ULL << 20));
    tarn_test::LoopDevice loop(dir.file("disk.img"));
    ASSERT_TRUE(loop.ok());
    tarnwick_disk d;
    memset(&d, 0, sizeof(d));
    ASSERT_EQ(tarnwick_get_disk_info(loop.name().c_str(), &d), 0);

    // The kernel chooses the loop device's number at run time, so the expected values are read
    // from sysfs first.
    unsigned major = 0, minor = 0;
    char dev[16] = {0};
    ASSERT_EQ(tarnwick_get_sys_file_line(dev, sizeof(dev), "/sys/block/%s/dev", loop.name().c_str()), 0);
    ASSERT_EQ(sscanf(dev, "%u:%u", &major, &minor), 2);
    EXPECT_STREQ(d.disk_path, loop.path().c_str());
    EXPECT_EQ(d.size_in_byte, 100ULL << 20);
    // 100 MiB are 104857600 bytes, less than a gigabyte, so the text is in MB.
    EXPECT_STREQ(d.human_readable_size, "100 MB");
    EXPECT_EQ(d.is4kn, 0);
    EXPECT_EQ(d.major, static_cast<int>(major));
    EXPECT_EQ(d.minor, static_cast<int>(minor));
    EXPECT_EQ(d.type, 19);
    EXPECT_STREQ(d.disk_model, "(loopback)"); // no vendor or model files for a loop device
    EXPECT_EQ(d.installed, 0);

    std::string name = loop.name();
    // The four lines are sought as one text, so nothing may be logged between them: first the
    // sector check, then the size from sysfs.
    EXPECT_TRUE(log_has(log, "get disk info " + name + "\nis 4k native disk <" + name + "> <0>\n"
                             "get disk size from sysfs for " + name + "\ndisk " + name + " size 104857600 bytes\n"))
        << log.messages();
    EXPECT_TRUE(log_has(log, "/sys/block/" + name + "/device/vendor not exist \n"));
    EXPECT_TRUE(log_has(log, "disk:<" + loop.path() + " " + std::to_string(major) + ":" + std::to_string(minor) +
                             "> model:<(loopback)> size:104857600 (100 MB)\n" + loop.path() + " NO Tarnwick detected\n"));
}

TEST(DiskTable, FourKNativeLoopDevice)
{
    TARN_SKIP_WITHOUT_LOOP();
    TempDir dir;
    ASSERT_TRUE(tarn_test::make_sparse_file(dir.file("disk4k.img"), 8ULL << 20));
    tarn_test::LoopDevice loop(dir.file("disk4k.img"));
    ASSERT_TRUE(loop.ok());
    // Changing the sector size of a loop device needs support from both the kernel and losetup, so
    // a refusal skips the test and does not fail it.
    if (tarn_test::run("losetup --sector-size 4096 '" + loop.path() + "'") != 0)
        GTEST_SKIP() << "losetup cannot set a 4096-byte sector size here";
    std::string sizes;
    ASSERT_EQ(tarn_test::run("blockdev --getss --getpbsz '" + loop.path() + "'", &sizes), 0);
    tarnwick_disk d;
    memset(&d, 0, sizeof(d));
    tarnwick_get_disk_info(loop.name().c_str(), &d);
    // Only a device whose logical and physical sectors are both 4096 bytes counts as 4Kn.
    EXPECT_EQ(d.is4kn, sizes == "4096\n4096\n" ? 1 : 0) << sizes;
    // The size in sysfs counts units of 512 bytes whatever the sector size is: 8 MiB are 16384
    // units here too. Multiplying by 4096 would give eight times too much.
    EXPECT_EQ(d.size_in_byte, 8ULL << 20);
}
