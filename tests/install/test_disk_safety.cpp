// tarnwick-install writes only the disk the user was shown, and only a Tarnwick disk when it
// updates: a loop device re-attached to another file while the typed name is awaited, the user's own
// partition of Tarnwick's shape, a torn update whose secure-boot state is lost, and the disk that
// holds /boot (in a mount namespace of the test's own) are each refused with the reason.
#include "install_test_util.h"

#include <sys/stat.h>

using tarn_install_test::expect_contains;
using tarn_install_test::Loop;
using tarn_install_test::Package;
using tarn_install_test::quote;
using tarn_install_test::run_in;

namespace {

const unsigned long long kMiB = 1ULL << 20;
const unsigned long long kDiskBytes = 256 * kMiB;

std::string sha256(const std::string &file)
{
    std::string out;
    tarn_test::run("sha256sum " + quote(file), &out);
    return out.substr(0, 64);
}

long long blocks(const std::string &file)
{
    struct stat st;
    return stat(file.c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks) : -1;
}

class DiskSafety : public ::testing::Test {
protected:
    void SetUp() override
    {
        TARN_SKIP_WITHOUT_LOOP();
        for (const char *tool : {"sfdisk", "mkfs.ext4", "jq"})
            if (!tarn_test::have_tool(tool))
                GTEST_SKIP() << tool << " is not installed";
        ASSERT_TRUE(pkg_.ok());
        if (!pkg_.full())
            GTEST_SKIP() << "needs the package fixture with boot images";
    }
    std::string img(const char *name)
    {
        std::string path = dir_.file(name);
        EXPECT_TRUE(tarn_test::make_sparse_file(path, kDiskBytes));
        return path;
    }
    // The program as run_in runs it: the package's own copy when it has one.
    std::string program() const
    {
        std::string own = pkg_.file("tarnwick-install");
        return access(own.c_str(), X_OK) == 0 ? own : std::string(TARNWICK_INSTALL_BIN);
    }
    Package pkg_{true};
    tarn_test::TempDir dir_;
};

} // namespace

// The loop device is attached to another file of the same size while install waits for the typed
// name: the other file is never written. The script re-attaches the device number it detached and
// gives up (killing the installer before it is answered) when another program took that number.
TEST_F(DiskSafety, DiskSwappedWhileTheNameIsAwaitedIsNotWritten)
{
    std::string a = img("a.img"), b = img("b.img");
    std::string script = R"SH(
set -u
dev=$(losetup -f --show @A@) || exit 90
name=${dev#/dev/}
mkfifo @FIFO@
timeout 600 @INSTALL@ install --device $dev --gpt <@FIFO@ >@OUT@ 2>&1 &
pid=$!
exec 3>@FIFO@
i=0
until grep -q "to go on:" @OUT@; do
  kill -0 $pid 2>/dev/null || { losetup -d $dev; exit 94; }
  i=$((i + 1)); [ $i -le 3000 ] || { kill $pid; losetup -d $dev; exit 91; }; sleep 0.1
done
losetup -d $dev
i=0
while [ "$(cat /sys/block/$name/loop/backing_file 2>/dev/null)" = "@A@" ]; do
  i=$((i + 1)); [ $i -le 500 ] || { kill $pid; exit 92; }; sleep 0.02
done
losetup $dev @B@ || { kill $pid; wait $pid; exit 93; }
echo $name >&3
exec 3>&-
wait $pid
echo "rc=$?" >>@OUT@
losetup -d $dev
)SH";
    for (const auto &kv : std::vector<std::pair<std::string, std::string>>{
             {"@INSTALL@", program()}, {"@FIFO@", dir_.file("in")}, {"@OUT@", dir_.file("out")}, {"@A@", a}, {"@B@", b}})
        for (size_t at; (at = script.find(kv.first)) != std::string::npos;)
            script.replace(at, kv.first.size(), kv.second);
    int rc = tarn_test::run("cd " + quote(pkg_.path()) + " && bash -c " + quote(script));
    if (rc == 93)
        GTEST_SKIP() << "another program took the loop device's number before it could be re-attached";
    std::vector<unsigned char> o = tarn_test::read_file(dir_.file("out"));
    std::string out(o.begin(), o.end());
    ASSERT_EQ(rc, 0) << out;
    expect_contains(out, "rc=1");
    std::vector<unsigned char> l = tarn_test::read_file(pkg_.file("log.txt"));
    expect_contains(std::string(l.begin(), l.end()), "changed since it was probed: it is attached to another file");
    EXPECT_EQ(blocks(b), 0) << "the file swapped in was written";
    EXPECT_EQ(blocks(a), 0) << "the file shown was written after it was detached";
}

// The issue's disk: an MBR with partition 1 at 2048 and the user's own 32 MiB ext4 right behind
// it. update exits 1 and the disk stays byte for byte as it was.
TEST_F(DiskSafety, UpdateOfTheUsersPartitionWritesNothing)
{
    std::string disk = img("user.img");
    unsigned long long part2 = kDiskBytes / 512 - 65536;
    std::string layout = "label: dos\nstart=2048, size=" + std::to_string(part2 - 2048) + ", type=7, bootable\nstart=" +
                         std::to_string(part2) + ", size=65536, type=83\n";
    ASSERT_EQ(tarn_test::run("printf " + quote(layout) + " | sfdisk -q " + quote(disk)), 0);
    {
        Loop p2(disk, "-o " + std::to_string(part2 * 512) + " --sizelimit " + std::to_string(32 * kMiB));
        ASSERT_TRUE(p2.ok());
        ASSERT_EQ(tarn_test::run("mkfs.ext4 -q -L userdata " + p2.path()), 0);
    }
    std::string before = sha256(disk);
    Loop loop(disk);
    ASSERT_TRUE(loop.ok());
    std::string out;
    EXPECT_EQ(run_in(pkg_.path(), "list --json --device " + loop.path(), "", &out), 0);
    std::string state;
    tarn_test::run("printf '%s' " + quote(out) + " | jq -r '.list[0] | \"\\(.tarn_valid) \\(.tarn_ver)\"'", &state);
    EXPECT_EQ(state, "0 \n") << out;
    for (const char *option : {"", " --secure-boot", " --no-secure-boot"}) {
        EXPECT_EQ(run_in(pkg_.path(), "update --device " + loop.path() + option, "", &out), 1) << out;
        expect_contains(out, "the update of " + loop.name() + " failed: not a Tarnwick disk; nothing was written");
    }
    EXPECT_EQ(sha256(disk), before);
}

// A hybrid ISO written over an installed GPT disk with dd: its own valid GPT (248 entries) is in
// front, Tarnwick's old backup table still at the end. The ISO's table is the disk's table, so the
// disk is not a Tarnwick disk: list says so, and update writes nothing over the ISO.
TEST_F(DiskSafety, HybridIsoOverAnInstalledDiskIsNotUpdated)
{
    if (!tarn_test::have_tool("xorriso") || !tarn_test::have_tool("mkfs.fat"))
        GTEST_SKIP() << "needs xorriso and mkfs.fat to make a hybrid ISO";
    std::string disk = img("iso.img");
    std::string root = dir_.file("isoroot");
    std::string efi = dir_.file("efi.img");
    ASSERT_EQ(tarn_test::run("mkdir -p " + quote(root) + " && echo hello > " + quote(root + "/a.txt") +
                             " && mkfs.fat -C " + quote(efi) + " 2048 >/dev/null && xorriso -as mkisofs -quiet -o " +
                             quote(dir_.file("hybrid.iso")) + " -R -J -append_partition 2 0xef " + quote(efi) +
                             " -appended_part_as_gpt " + quote(root) + " 2>&1"),
              0);
    Loop loop(disk);
    ASSERT_TRUE(loop.ok());
    std::string out;
    ASSERT_EQ(run_in(pkg_.path(), "install --device " + loop.path() + " --gpt --secure-boot --yes", "", &out), 0) << out;
    ASSERT_EQ(tarn_test::run("dd if=" + quote(dir_.file("hybrid.iso")) + " of=" + quote(loop.path()) +
                             " conv=notrunc,fsync status=none"),
              0);
    std::string before = sha256(disk);
    EXPECT_EQ(run_in(pkg_.path(), "list --json --device " + loop.path(), "", &out), 0);
    std::string state;
    tarn_test::run("printf '%s' " + quote(out) + " | jq -r '.list[0] | \"\\(.tarn_valid) \\(.tarn_ver)\"'", &state);
    EXPECT_EQ(state, "0 \n") << out;
    for (const char *option : {"", " --secure-boot", " --no-secure-boot"}) {
        EXPECT_EQ(run_in(pkg_.path(), "update --device " + loop.path() + option, "", &out), 1) << out;
        expect_contains(out, "the update of " + loop.name() + " failed: not a Tarnwick disk; nothing was written");
    }
    std::vector<unsigned char> l = tarn_test::read_file(pkg_.file("log.txt"));
    expect_contains(std::string(l.begin(), l.end()), "its GPT has 248 entries of 128 bytes from sector 2");
    EXPECT_EQ(sha256(disk), before);
    EXPECT_EQ(tarn_test::run("cmp -n $(stat -c %s " + quote(dir_.file("hybrid.iso")) + ") " +
                             quote(dir_.file("hybrid.iso")) + " " + quote(disk), &out),
              0)
        << out;
}

// An installed disk on which the user has made a partition in the first MiB (another tool's, with
// data in it): update refuses, names the partition, and the disk stays byte for byte as it was.
TEST_F(DiskSafety, UpdateRefusesAPartitionWhereTheBootCodeGoes)
{
    if (!tarn_test::have_tool("sgdisk"))
        GTEST_SKIP() << "sgdisk is not installed";
    struct gap_case {
        const char *name;
        const char *style;
        const char *add;     // shell command adding the partition, DEV the loop device
        const char *message; // the reason update gives
    } cases[] = {
        {"gpt", "--gpt", "sgdisk -a 1 -n 3:100:1999 -c 3:user DEV",
         "partition 3 (sectors 100 to 1999) lies in the first MiB of the disk, where the boot code goes (sectors 34 "
         "to 2047)"},
        // Entry 3 (at byte 478): type 0x83 from sector 63 over 1985 sectors; sfdisk keeps to 2048.
        {"mbr", "--mbr",
         "printf '\\000\\001\\001\\000\\203\\376\\377\\377\\077\\000\\000\\000\\301\\007\\000\\000' | "
         "dd of=DEV bs=1 seek=478 conv=notrunc,fsync status=none",
         "partition 3 (sectors 63 to 2047) lies in the first MiB of the disk, where the boot code goes (sectors 1 to "
         "2047)"},
    };
    for (const gap_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string disk = img((std::string(c.name) + ".img").c_str());
        Loop loop(disk);
        ASSERT_TRUE(loop.ok());
        std::string out;
        ASSERT_EQ(run_in(pkg_.path(), "install --device " + loop.path() + " " + c.style + " --secure-boot --yes", "",
                         &out),
                  0)
            << out;
        std::string add = c.add;
        add.replace(add.find("DEV"), 3, loop.path());
        ASSERT_EQ(tarn_test::run(add, &out), 0) << out;
        // The user's data in the partition: 100 sectors of a pattern from its start on.
        std::string start = std::string(c.name) == "gpt" ? "100" : "63";
        ASSERT_EQ(tarn_test::run("yes userdata | head -c 51200 | dd of=" + quote(loop.path()) + " bs=512 seek=" + start +
                                 " conv=notrunc,fsync status=none"),
                  0);
        std::string before = sha256(disk);
        EXPECT_EQ(run_in(pkg_.path(), "update --device " + loop.path(), "", &out), 1) << out;
        expect_contains(out, c.message);
        EXPECT_EQ(sha256(disk), before);
    }
}

// A torn update (the EFI partition's first MiB gone) leaves a disk that is still Tarnwick's but no
// longer tells its secure-boot chain: update asks for the option and then repairs the disk with it.
TEST_F(DiskSafety, TornUpdateAsksForTheSecureBootChoice)
{
    std::string disk = img("torn.img");
    Loop loop(disk);
    ASSERT_TRUE(loop.ok());
    std::string out;
    ASSERT_EQ(run_in(pkg_.path(), "install --device " + loop.path() + " --gpt --secure-boot --yes", "", &out), 0) << out;
    unsigned long long part2 = (kDiskBytes / 512 - 34 - 65536 + 1) * 512;
    ASSERT_EQ(tarn_test::run("dd if=/dev/zero of=" + quote(loop.path()) + " bs=1M count=1 conv=notrunc status=none "
                             "oflag=seek_bytes seek=" + std::to_string(part2)),
              0);
    std::string before = sha256(disk);
    EXPECT_EQ(run_in(pkg_.path(), "update --device " + loop.path(), "", &out), 1) << out;
    expect_contains(out, "give --secure-boot or --no-secure-boot");
    EXPECT_EQ(sha256(disk), before);

    ASSERT_EQ(run_in(pkg_.path(), "update --device " + loop.path() + " --secure-boot", "", &out), 0) << out;
    expect_contains(out, loop.path() + " now holds Tarnwick 9.9.9-test (GPT, secure boot on).");
}

// The disk that holds /boot, in a private mount namespace (the machine's own /boot is untouched):
// shown "(system disk)", and install and clean refuse it with the reason and unmount nothing.
TEST_F(DiskSafety, SystemDiskIsRefusedWithTheReason)
{
    if (!tarn_test::have_tool("unshare") || access("/boot", F_OK) != 0)
        GTEST_SKIP() << "needs unshare and a /boot directory to mount over";
    std::string disk = img("boot.img");
    Loop loop(disk);
    ASSERT_TRUE(loop.ok());
    ASSERT_EQ(tarn_test::run("mkfs.ext4 -q " + loop.path()), 0);
    std::string before = sha256(disk);
    std::string bin = quote(program());
    std::string inner = "mount --make-rprivate / && mount -o ro " + loop.path() + " /boot || exit 77; cd " +
                        quote(pkg_.path()) + "; " + bin + " list --device " + loop.path() + "; for c in 'install --gpt' "
                        "clean; do " + bin + " $c --device " + loop.path() + " --yes; echo \"rc=$?\"; done; "
                        "findmnt -n -o SOURCE /boot";
    std::string out;
    int rc = tarn_test::run("unshare -m sh -c " + quote(inner), &out);
    if (rc == 77)
        GTEST_SKIP() << "no private mount namespace here:\n" << out;
    expect_contains(out, "(system disk)");
    expect_contains(out, loop.name() + " is the system disk (it holds /boot); Tarnwick does not write it");
    size_t refusals = 0;
    for (size_t at = 0; (at = out.find("rc=1\n", at)) != std::string::npos; at++)
        refusals++;
    EXPECT_EQ(refusals, 2u) << out;
    expect_contains(out, loop.path() + "\n"); // /boot is still mounted from it
    EXPECT_EQ(sha256(disk), before);
}
