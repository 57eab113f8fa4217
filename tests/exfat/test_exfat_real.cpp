// Formatted volumes checked by the real counterparts: fsck.exfat, dump.exfat and an exfat-fuse
// mount, on sparse image files and on loop devices, from the smallest volume up to 2 TiB.
#include "exfat_test_helpers.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

using namespace exfat_test;

namespace {

bool have_exfat_tools(std::string *why)
{
    for (const char *tool : {"fsck.exfat", "dump.exfat", "mount.exfat-fuse", "fusermount"}) {
        if (!tarn_test::have_tool(tool)) {
            *why = std::string(tool) + " is not installed";
            return false;
        }
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        *why = "no usable /dev/fuse";
        return false;
    }
    return true;
}

#define SKIP_WITHOUT_EXFAT_TOOLS()                                                                 \
    do {                                                                                           \
        TARN_SKIP_WITHOUT_LOOP();                                                                  \
        std::string why_tools_;                                                                    \
        if (!have_exfat_tools(&why_tools_))                                                        \
            GTEST_SKIP() << why_tools_;                                                            \
    } while (0)

struct Volume {
    uint64_t bytes;
    int shift;          // as passed to the formatter
    unsigned effective; // sectors-per-cluster shift the volume gets
    bool on_loop;       // formatted through a loop device instead of the image file
};

std::string describe(const Volume &v)
{
    return std::to_string(v.bytes) + " bytes, shift " + std::to_string(v.shift) + (v.on_loop ? ", loop device" : ", file");
}

// Formats the volume region of image (directly or through a loop device over the whole image).
void format_image(const tarn_test::TempDir &dir, const std::string &image, const Volume &v)
{
    LogCapture log(dir);
    ASSERT_TRUE(tarn_test::make_sparse_file(image, kMiB + v.bytes));
    if (v.on_loop) {
        tarn_test::LoopDevice disk(image);
        ASSERT_TRUE(disk.ok());
        int fd = open(disk.path().c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(format_fd(fd, v.bytes, v.shift, disk.path()), 0) << log.text();
        EXPECT_NE(fcntl(fd, F_GETFD), -1);
        close(fd);
    } else {
        int fd = open(image.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(format_fd(fd, v.bytes, v.shift, image), 0) << log.text();
        close(fd);
    }
}

// dump.exfat must read the same boot sector and root entries as the formatter wrote.
void expect_dump_matches(const std::string &dev, const std::string &image, const Volume &v)
{
    int fd = open(image.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> boot = read_at(fd, kMiB, 512);
    close(fd);
    std::string raw;
    std::map<std::string, std::string> f = dump_fields(dev, &raw);
    uint64_t spc = uint64_t(1) << v.effective;
    EXPECT_EQ(f["Volume Length(sectors)"], std::to_string(v.bytes / 512)) << raw;
    EXPECT_EQ(f["FAT Offset(sector offset)"], "128") << raw;
    EXPECT_EQ(f["FAT Length(sectors)"], std::to_string(le(boot, 84, 4))) << raw;
    EXPECT_EQ(f["Cluster Heap Offset (sector offset)"], std::to_string(le(boot, 88, 4))) << raw;
    EXPECT_EQ(f["Cluster Count"], std::to_string(le(boot, 92, 4))) << raw;
    EXPECT_EQ(f["Root Cluster (cluster offset)"], std::to_string(le(boot, 96, 4))) << raw;
    EXPECT_EQ(strtoull(f["Volume Serial"].c_str(), nullptr, 16), le(boot, 100, 4)) << raw;
    EXPECT_EQ(f["Sector Size Bits"], "9") << raw;
    EXPECT_EQ(f["Sector per Cluster bits"], std::to_string(v.effective)) << raw;
    EXPECT_EQ(f["Volume label"], "Tarnwick") << raw;
    EXPECT_EQ(f["Bitmap start cluster"], "2") << raw;
    EXPECT_EQ(f["Bitmap size"], std::to_string((le(boot, 92, 4) + 7) / 8)) << raw;
    EXPECT_EQ(f["Upcase table size"], "5836") << raw;
    EXPECT_EQ(f["Cluster size"], std::to_string(spc * 512)) << raw;
}

} // namespace

// The smallest volumes fill every cluster, so they are checked but not written to.
TEST(ExfatReal, CheckerAcceptsEveryLayout)
{
    SKIP_WITHOUT_EXFAT_TOOLS();
    const Volume volumes[] = {
        {86016, -1, 3, false},      {196608, 6, 6, false},      {524288, 8, 8, false},
        {2 * kGiB, 8, 8, false},    {kGiB, 6, 6, true},         {33 * kGiB, 8, 8, false},
        {2 * kTiB, 6, 6, false},    {2 * kTiB, 8, 8, true},     {2 * kTiB, -1, 8, false},
        {kGiB + 37 * 512, 6, 6, false}, // not a whole number of clusters
    };
    for (const Volume &v : volumes) {
        SCOPED_TRACE(describe(v));
        tarn_test::TempDir dir;
        std::string image = dir.file("disk.img");
        format_image(dir, image, v);
        VolumeLoop vol(image, v.bytes);
        ASSERT_TRUE(vol.ok());
        tarn_test::expect_checker_clean("fsck.exfat -n '" + vol.path() + "'");
        expect_dump_matches(vol.path(), image, v);
    }
}

// A file copied onto the new volume reads back identical after a remount, and the checker stays clean.
TEST(ExfatReal, MountedVolumeKeepsAFile)
{
    SKIP_WITHOUT_EXFAT_TOOLS();
    const Volume volumes[] = {
        {64 * kMiB, -1, 3, true}, {kGiB, 6, 6, true}, {40 * kGiB, 8, 8, false}, {2 * kTiB, -1, 8, true},
    };
    for (const Volume &v : volumes) {
        SCOPED_TRACE(describe(v));
        tarn_test::TempDir dir;
        std::string image = dir.file("disk.img");
        format_image(dir, image, v);
        std::string mnt = dir.file("mnt"), data = dir.file("data.bin");
        ASSERT_EQ(tarn_test::run("mkdir '" + mnt + "' && head -c 3000000 /dev/urandom > '" + data + "'"), 0);
        VolumeLoop vol(image, v.bytes);
        ASSERT_TRUE(vol.ok());
        {
            FuseMount m(vol.path(), mnt);
            ASSERT_TRUE(m.ok()) << m.output();
            ASSERT_EQ(tarn_test::run("cp '" + data + "' '" + mnt + "/Debian Live.iso'"), 0);
            ASSERT_TRUE(m.unmount());
        }
        tarn_test::expect_checker_clean("fsck.exfat -n '" + vol.path() + "'");
        {
            FuseMount m(vol.path(), mnt);
            ASSERT_TRUE(m.ok()) << m.output();
            std::string out;
            EXPECT_EQ(tarn_test::run("cmp '" + data + "' '" + mnt + "/Debian Live.iso'", &out), 0) << out;
            ASSERT_TRUE(m.unmount());
        }
        tarn_test::expect_checker_clean("fsck.exfat -n '" + vol.path() + "'");
    }
}

// An install over a disk that already holds a used volume: the new volume is empty and clean,
// whatever the old one held in its FAT, bitmap and directories.
TEST(ExfatReal, ReformatOfAUsedVolumeIsClean)
{
    SKIP_WITHOUT_EXFAT_TOOLS();
    tarn_test::TempDir dir;
    std::string image = dir.file("disk.img"), mnt = dir.file("mnt");
    const uint64_t V = 40 * kGiB;
    format_image(dir, image, Volume{V, 6, 6, false});
    ASSERT_EQ(tarn_test::run("mkdir '" + mnt + "'"), 0);
    {
        VolumeLoop vol(image, V);
        ASSERT_TRUE(vol.ok());
        FuseMount m(vol.path(), mnt);
        ASSERT_TRUE(m.ok()) << m.output();
        ASSERT_EQ(tarn_test::run("cd '" + mnt + "' && mkdir -p a/b && for i in 1 2 3; do head -c 2000000 "
                                 "/dev/urandom > a/b/f$i; head -c 100000 /dev/urandom > g$i; done"),
                  0);
        ASSERT_TRUE(m.unmount());
    }
    LogCapture log(dir);
    int fd = open(image.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(format_fd(fd, V, 8, image), 0) << log.text();
    close(fd);
    VolumeLoop vol(image, V);
    ASSERT_TRUE(vol.ok());
    std::string out;
    EXPECT_EQ(tarn_test::run("fsck.exfat -n '" + vol.path() + "'", &out), 0) << out;
    EXPECT_NE(out.find("directories 1, files 0"), std::string::npos) << out;
}

// A device that ends inside the FAT: the erase fails half way, the result is failure, and the
// engine's descriptor is still open.
TEST(ExfatReal, DeviceTooSmallFailsHalfWay)
{
    TARN_SKIP_WITHOUT_LOOP();
    tarn_test::TempDir dir;
    LogCapture log(dir);
    std::string image = dir.file("disk.img");
    ASSERT_TRUE(tarn_test::make_sparse_file(image, kMiB + 128 * 1024));
    tarn_test::LoopDevice disk(image);
    ASSERT_TRUE(disk.ok());
    int fd = open(disk.path().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(format_fd(fd, kGiB, 6, disk.path()), 1);
    EXPECT_TRUE(log.has("failed to erase block 1/1 at 0x10000")) << log.text();
    EXPECT_FALSE(log.has("Flushing... "));
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    close(fd);
}
