// One writer per disk: the commands that change a disk (gpt -f, partresize -p, partresize -s)
// refuse a block device that is mounted or held by another program, and an image file that
// another program holds locked, with status 1 and nothing written.
#include "fat_fixture.h"

#include <memory>
#include <sys/file.h>
#include <sys/mount.h>

using namespace tarn_cli_test;

namespace {

const uint64_t DISK_BYTES = 64ULL << 20;

// The writing commands, on the device; "-p" works on whole disks only (it reads their size from
// sysfs first).
std::vector<std::string> writer_commands(const std::string &dev, bool whole_disk)
{
    std::vector<std::string> cmds = {"gpt -f " + dev, "partresize -s " + dev + " 2048"};
    if (whole_disk)
        cmds.push_back("partresize -p " + dev + " 100000");
    return cmds;
}

void expect_all_refused(const std::string &dev, bool whole_disk, const std::string &image)
{
    for (const std::string &cmd : writer_commands(dev, whole_disk)) {
        SCOPED_TRACE(cmd);
        std::vector<uint8_t> before = disk_tables(image, DISK_BYTES);
        std::string out;
        EXPECT_EQ(tarncli(cmd, &out), 1) << out;
        expect_contains(out, "Failed to open " + dev + "\n" + dev + " is in use: ");
        EXPECT_EQ(disk_tables(image, DISK_BYTES), before);
    }
}

// A GPT disk whose partition 1 holds an ext2 file system and partition 2 (at sector 2048 + 20 MiB)
// is Tarnwick's basic-data partition RODAVEZ.
void make_disk(const std::string &img)
{
    ASSERT_TRUE(tarn_test::make_sparse_file(img, DISK_BYTES));
    sh("sgdisk -n 1:2048:+20M -n 2:0:+16M -t 2:0700 -c 2:RODAVEZ '" + img + "'");
}

// A loop device with its partitions and a mount of partition 1, both undone at the end of the scope.
class mounted_partition {
public:
    mounted_partition(const std::string &img, const std::string &dir) : dir_(dir)
    {
        std::string out;
        if (tarn_test::run("losetup -f --show -P '" + img + "'", &out) != 0 || out.rfind("/dev/loop", 0) != 0)
            return;
        loop_ = out.substr(0, out.find('\n'));
        // The partition's device node, made here from its number in sysfs: the kernel may not
        // have scanned the table yet, and /dev may have no one to create the node.
        std::string name = loop_.substr(5);
        std::string part = dir_ + ".p1";
        tarn_test::run("partx -a '" + loop_ + "'");
        if (tarn_test::run("mknod '" + part + "' b $(tr ':' ' ' < /sys/block/" + name + "/" + name + "p1/dev)",
                           &why_) != 0)
            return;
        part2_ = dir_ + ".p2";
        if (tarn_test::run("mknod '" + part2_ + "' b $(tr ':' ' ' < /sys/block/" + name + "/" + name + "p2/dev)",
                           &why_) != 0)
            return;
        tarn_test::run("mkfs.ext2 -q '" + part + "'", &out);
        mounted_ = tarn_test::run("mount -t ext2 '" + part + "' '" + dir_ + "'", &why_) == 0;
    }
    ~mounted_partition()
    {
        if (mounted_)
            tarn_test::run("umount '" + dir_ + "'");
        if (!loop_.empty())
            tarn_test::run("losetup -d '" + loop_ + "'");
    }
    mounted_partition(const mounted_partition &) = delete;
    mounted_partition &operator=(const mounted_partition &) = delete;
    const std::string &disk() const { return loop_; }
    const std::string &partition2() const { return part2_; }
    bool mounted() const { return mounted_; }
    const std::string &why() const { return why_; }

private:
    std::string dir_;
    std::string loop_;
    std::string part2_;
    bool mounted_ = false;
    std::string why_;
};

} // namespace

TEST(OneWriter, ImageFileLockedByAnotherProgram)
{
    tarn_test::TempDir dir;
    std::string img = dir.file("disk.img");
    make_disk(img);
    int held = open(img.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    expect_all_refused(img, false, img);
    close(held);
    std::string out;
    EXPECT_EQ(tarncli("gpt -f " + img, &out), 0) << out;
}

TEST(OneWriter, BlockDeviceHeldOrMounted)
{
    TARN_SKIP_WITHOUT_LOOP();
    tarn_test::TempDir dir;
    std::string img = dir.file("disk.img");
    make_disk(img);
    {
        tarn_test::LoopDevice loop(img);
        ASSERT_TRUE(loop.ok());
        int held = open(loop.path().c_str(), O_RDONLY | O_EXCL);
        ASSERT_GE(held, 0);
        expect_all_refused(loop.path(), true, img);
        close(held);
        std::string out;
        EXPECT_EQ(tarncli("gpt -f " + loop.path(), &out), 0) << out;
    }
    std::string mnt = dir.file("mnt");
    sh("mkdir '" + mnt + "'");
    mounted_partition m(img, mnt);
    if (!m.mounted())
        GTEST_SKIP() << "cannot mount an ext2 partition of a loop device here: " << m.why();
    expect_all_refused(m.disk(), true, img);

    // Partition 2 itself is no part of the mounted file system: its EFI volume can be edited.
    std::string efi = m.partition2();
    sh("mkfs.fat -F 16 '" + efi + "' >/dev/null");
    fat_mkdir(efi, "/EFI");
    fat_mkdir(efi, "/EFI/BOOT");
    fat_put(efi, "/EFI/BOOT/BOOTX64.EFI", random_bytes(5000, 1), dir.path());
    fat_put(efi, "/EFI/BOOT/grubx64_real.efi", random_bytes(7000, 2), dir.path());
    fat_mkdir(efi, "/grub");
    fat_put_text(efi, "/grub/grub.cfg", "TARNWICK_VERSION=1.0.7\n", dir.path());
    std::string out;
    // The partition's own device is judged by its disk's table: another type there is refused.
    sh("sgdisk -t 2:8300 '" + m.disk() + "' >/dev/null 2>&1; true");
    EXPECT_EQ(tarncli("partresize -s " + efi + " 0", &out), 1) << out;
    expect_contains(out, m.disk() + " is not a Tarnwick disk (part2 type GUID is not basic data), nothing changed\n");
    bool found = false;
    EXPECT_EQ(fat_get(efi, "/EFI/BOOT/BOOTX64.EFI", dir.path(), &found), random_bytes(5000, 1));
    sh("sgdisk -t 2:0700 '" + m.disk() + "' >/dev/null 2>&1; true");
    EXPECT_EQ(tarncli("partresize -s " + efi + " 0", &out), 0) << out;
    EXPECT_EQ(fat_get(efi, "/EFI/BOOT/BOOTX64.EFI", dir.path(), &found), random_bytes(7000, 2));
}

// Two runs of partresize -s at once, on an image file and on a loop device: one does the change,
// the other is refused or finds nothing left to do; the volume ends complete and clean either way.
TEST(OneWriter, TwoSecureBootEditsAtOnce)
{
    tarn_test::TempDir dir;
    std::string base = dir.file("base.img");
    std::string vol = dir.file("vol.img");
    make_fat_volume(base, 4096, 16, "-s 1");
    fat_mkdir(base, "/EFI");
    fat_mkdir(base, "/EFI/BOOT");
    std::vector<uint8_t> real = random_bytes(200000, 3);
    fat_put(base, "/EFI/BOOT/BOOTX64.EFI", random_bytes(90000, 1), dir.path());
    fat_put(base, "/EFI/BOOT/grubx64.efi", random_bytes(80000, 2), dir.path());
    fat_put(base, "/EFI/BOOT/grubx64_real.efi", real, dir.path());
    fat_mkdir(base, "/grub");
    fat_put_text(base, "/grub/grub.cfg", "TARNWICK_VERSION=1.0.7\n", dir.path());
    bool loop_possible = tarn_test::loop_unavailable_reason().empty();
    for (int round = 0; round < 6; round++) {
        bool on_loop = round % 2 == 1;
        if (on_loop && !loop_possible)
            continue;
        SCOPED_TRACE("round " + std::to_string(round) + (on_loop ? " on a loop device" : " on the image file"));
        sh("cp '" + base + "' '" + vol + "'");
        std::string out;
        {
            std::unique_ptr<tarn_test::LoopDevice> loop;
            if (on_loop) {
                loop.reset(new tarn_test::LoopDevice(vol));
                ASSERT_TRUE(loop->ok());
            }
            std::string run = std::string(TARNCLI_BIN) + " partresize -s '" + (on_loop ? loop->path() : vol) + "' 0";
            tarn_test::run("(" + run + " > '" + dir.file("a.txt") + "'; echo a=$?) & (" + run + " > '" +
                               dir.file("b.txt") + "'; echo b=$?) & wait",
                           &out);
        }
        EXPECT_TRUE(out.find("a=0") != std::string::npos || out.find("b=0") != std::string::npos) << out;
        for (const char *name : {"a.txt", "b.txt"}) {
            std::vector<unsigned char> text = tarn_test::read_file(dir.file(name));
            std::string t(text.begin(), text.end());
            std::string mine = std::string(name) == "a.txt" ? "a=" : "b=";
            if (out.find(mine + "1") != std::string::npos)
                expect_contains(t, " is in use: ");
        }
        tarn_test::expect_checker_clean("fsck.fat -n '" + vol + "'");
        bool found = false;
        EXPECT_EQ(fat_get(vol, "/EFI/BOOT/BOOTX64.EFI", dir.path(), &found), real);
        fat_get(vol, "/EFI/BOOT/grubx64_real.efi", dir.path(), &found);
        EXPECT_FALSE(found);
    }
}
