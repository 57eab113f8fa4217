// list shows the disk table as the engine's probe sees it; --device puts disks the table leaves
// out into it, which lets these tests control what is listed.
#include "install_test_util.h"

using tarn_install_test::expect_contains;
using tarn_install_test::Loop;
using tarn_install_test::Package;
using tarn_install_test::quote;
using tarn_install_test::run_in;

namespace {

// The image is 524288 * 512 = 268435456 bytes, a number the JSON test expects back as
// size_in_byte, so the two follow one constant.
const unsigned long long kSectors = 524288; // 256 MiB
// This comes to 458719. Partition 2 then runs from there to sector 524254, the last one sgdisk
// lets a partition use on this image, as the backup GPT takes the 33 sectors behind it. That makes
// 65536 sectors or 32 MiB, the size of the FAT volume copied in. The start is odd, so sgdisk needs
// -a 1 to leave it where it is.
const unsigned long long kPart2Start = kSectors - 34 - 65536 + 1;

// A disk image in the shape of an installed layout made by other tools: sgdisk's GPT with the EFI
// partition named RODAVEZ (basic data, as Tarnwick writes it) right behind partition 1, and an mkfs.fat volume in it whose grub.cfg
// carries the version and whose boot directory has the secure-boot file.
bool make_installed_image(const tarn_test::TempDir &dir, const std::string &img, const std::string &version)
{
    // Both helper files have fixed names, and mkfs.fat -C refuses a file that exists, so a second
    // image needs a directory of its own.
    std::string efi = dir.file("efi.img");
    std::string cfg = dir.file("grub.cfg");
    // The steps hang together with &&, so the first failure ends the command with its status. The
    // version lands inside a single-quoted printf format: a quote, percent sign or backslash in it
    // would change the command or the text. grubx64_real.efi is a mere copy of grub.cfg, since the
    // tests need it to be there, not to boot. conv=notrunc keeps dd from cutting the image at the
    // seek point, which would lose the backup GPT behind partition 2.
    std::string cmd =
        "truncate -s " + std::to_string(kSectors * 512) + " " + quote(img) +
        " && sgdisk -a 1 -n1:2048:" + std::to_string(kPart2Start - 1) + " -n2:" + std::to_string(kPart2Start) + ":" +
        std::to_string(kSectors - 34) + " -c2:RODAVEZ -t2:0700 " + quote(img) + " >/dev/null" +
        " && mkfs.fat -F 16 -C " + quote(efi) + " 32768 >/dev/null" +
        " && printf 'set timeout=5\\nTARNWICK_VERSION=\"" + version + "\"\\n' > " + quote(cfg) +
        " && export MTOOLS_SKIP_CHECK=1 && mmd -i " + quote(efi) + " ::/grub ::/EFI ::/EFI/BOOT" +
        " && mcopy -i " + quote(efi) + " " + quote(cfg) + " ::/grub/grub.cfg" +
        " && mcopy -i " + quote(efi) + " " + quote(cfg) + " ::/EFI/BOOT/grubx64_real.efi" +
        " && dd if=" + quote(efi) + " of=" + quote(img) + " bs=512 seek=" + std::to_string(kPart2Start) +
        " conv=notrunc status=none";
    return tarn_test::run(cmd) == 0;
}

class InstallList : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies can
        // count on loop devices, these tools and a usable package.
        TARN_SKIP_WITHOUT_LOOP();
        for (const char *tool : {"sgdisk", "mkfs.fat", "mcopy"})
            if (!tarn_test::have_tool(tool))
                GTEST_SKIP() << tool << " is not installed";
        ASSERT_TRUE(pkg_.ok());
    }
    Package pkg_;
    // Loop objects are locals of the test bodies, so they are destroyed before this directory and
    // the images in it.
    tarn_test::TempDir dir_;
};

TEST_F(InstallList, ShowsInstalledAndBlankDisksAsTableAndJson)
{
    std::string installed_img = dir_.file("installed.img");
    std::string blank_img = dir_.file("blank.img");
    ASSERT_TRUE(make_installed_image(dir_, installed_img, "7.7.7"));
    ASSERT_TRUE(tarn_test::make_sparse_file(blank_img, 1ULL << 30));
    Loop installed(installed_img), blank(blank_img);
    ASSERT_TRUE(installed.ok() && blank.ok());
    std::string devices = " --device " + installed.path() + " --device " + blank.path();

    std::string out;
    ASSERT_EQ(run_in(pkg_.path(), "list" + devices, "", &out), 0) << out;
    expect_contains(out, "NAME");
    expect_contains(out, "SECURE-BOOT");
    std::istringstream lines(out);
    std::string line, installed_line, blank_line;
    while (std::getline(lines, line)) {
        if (line.rfind(installed.name() + " ", 0) == 0)
            installed_line = line;
        if (line.rfind(blank.name() + " ", 0) == 0)
            blank_line = line;
    }
    expect_contains(installed_line, "7.7.7");
    expect_contains(installed_line, "GPT");
    expect_contains(installed_line, "yes");
    expect_contains(blank_line, "1 GB");
    // an image file is marked once: "(image file)" in place of the type name "(loopback)"
    expect_contains(blank_line, "  (image file)  -");
    EXPECT_EQ(blank_line.find("loopback"), std::string::npos) << blank_line;

    ASSERT_EQ(run_in(pkg_.path(), "list --json" + devices, "", &out), 0) << out;
    std::string jq_out;
    std::string query = "jq -r '.package_ver, (.list[] | select(.name==\"" + installed.name() +
                        "\") | \"\\(.tarn_valid) \\(.tarn_ver) \\(.tarn_partstyle) \\(.tarn_secure_boot) \\(.size_in_byte)\"),"
                        " (.list[] | select(.name==\"" + blank.name() + "\") | \"\\(.tarn_valid) \\(.type) \\(.size)\")'";
    ASSERT_EQ(tarn_test::run("printf '%s' " + quote(out) + " | " + query, &jq_out), 0) << out << jq_out;
    EXPECT_EQ(jq_out, "9.9.9-test\n1 7.7.7 1 1 " + std::to_string(kSectors * 512) + "\n0 loopback 1 GB\n") << out;
}

// The disk shown before a job names an image file with the one mark the list uses.
TEST_F(InstallList, TheConfirmationMarksAnImageFileOnce)
{
    std::string img = dir_.file("blank.img");
    ASSERT_TRUE(tarn_test::make_sparse_file(img, 256ULL << 20));
    Loop blank(img);
    ASSERT_TRUE(blank.ok());
    std::string out;
    // answered with a wrong name: nothing is changed
    EXPECT_EQ(run_in(pkg_.path(), "clean --device " + blank.path() + " 2>&1", "nope\n", &out), 1) << out;
    expect_contains(out, "Model:     (image file)\n");
    EXPECT_EQ(out.find("loopback"), std::string::npos) << out;
}

TEST_F(InstallList, TextFromTheDiskIsValidJsonAndPrintableText)
{
    if (!tarn_test::have_tool("python3"))
        GTEST_SKIP() << "python3 is not installed";
    // A version with a C0 and a C1 control, a byte that is no UTF-8, and a character cut in the
    // middle by the probe's 30-byte limit.
    const std::string version = "7.\x01\xc2\x85\xff" "abcdefghijklmnopqrst" "\xe4\xb8\xad\xe4\xb8\xad";
    std::string img = dir_.file("odd.img");
    ASSERT_TRUE(make_installed_image(dir_, img, version));
    Loop loop(img);
    ASSERT_TRUE(loop.ok());

    std::string out;
    ASSERT_EQ(run_in(pkg_.path(), "list --json --device " + loop.path(), "", &out), 0) << out;
    std::string parsed;
    // The strict decode raises on a byte that is no UTF-8, and json.loads on a raw C0 control, so
    // either one ends the command with a failure. ascii() escapes what is not ASCII, which keeps
    // the comparison free of the locale. The script uses double quotes because the shell holds it
    // in single ones.
    ASSERT_EQ(tarn_test::run("printf '%s' " + quote(out) +
                                 " | python3 -c 'import sys, json\n"
                                 "d = json.loads(sys.stdin.buffer.read().decode(\"utf-8\"))\n"
                                 "print(ascii(d[\"list\"][0][\"tarn_ver\"]))'",
                             &parsed),
              0)
        << out << parsed;
    // The bytes before the two last characters number 2 + 1 + 2 + 1 + 20 = 26. The first
    // three-byte character ends at 29, so the limit of 30 leaves one byte of the second. That byte
    // and the \xff each become U+FFFD, while the two controls come back as themselves.
    EXPECT_EQ(parsed, "'7.\\x01\\x85\\ufffdabcdefghijklmnopqrst\\u4e2d\\ufffd'\n") << out;

    ASSERT_EQ(run_in(pkg_.path(), "list --device " + loop.path(), "", &out), 0) << out;
    // In the table, the C0 control, the C1 control and the stray byte turn into one question mark
    // each, although the C1 control takes two bytes. The cut character gives a single one too, and
    // the good character before it stays.
    expect_contains(out, "7.???abcdefghijklmnopqrst\xe4\xb8\xad? ");
    for (const char *control : {"\x01", "\xc2\x85", "\xff"})
        EXPECT_EQ(out.find(control), std::string::npos) << "a control or stray byte reached the terminal";
}

TEST_F(InstallList, RefusesDevicesThatAreNoWholeDisk)
{
    std::string img = dir_.file("file.img");
    ASSERT_TRUE(tarn_test::make_sparse_file(img, 1 << 20));
    const struct {
        std::string device;
        const char *message;
    } cases[] = {
        {img, "is not a block device"},
        {dir_.file("missing"), "no such device"},
    };
    // Both devices are refused with status 1. Status 2 is for bad command lines, and these are
    // well formed.
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(run_in(pkg_.path(), "list --device " + quote(c.device), "", &out), 1) << c.device << out;
        expect_contains(out, c.message);
    }
}

} // namespace

namespace {

// The machine's own table: without --all only USB disks are listed, with --all every disk is.
TEST(InstallListMachine, WithoutAllOnlyUsbDisksAreListed)
{
    if (!tarn_test::is_root() || !tarn_test::have_tool("jq"))
        GTEST_SKIP() << "needs root and jq";
    Package pkg;
    ASSERT_TRUE(pkg.ok());
    std::string all, usb, count_all, count_usb, non_usb;
    ASSERT_EQ(run_in(pkg.path(), "list --json --all", "", &all), 0) << all;
    ASSERT_EQ(run_in(pkg.path(), "list --json", "", &usb), 0) << usb;
    // Equal counts alone could hide a wrong disk in the plain list, so the third query also asks
    // that it holds nothing but USB disks. With no USB disk plugged in, the three counts are 0 and
    // the test still passes.
    tarn_test::run("printf '%s' " + quote(all) + " | jq '[.list[] | select(.type==\"USB\")] | length'", &count_all);
    tarn_test::run("printf '%s' " + quote(usb) + " | jq '.list | length'", &count_usb);
    tarn_test::run("printf '%s' " + quote(usb) + " | jq '[.list[] | select(.type!=\"USB\")] | length'", &non_usb);
    EXPECT_EQ(count_all, count_usb) << all << "\n" << usb;
    EXPECT_EQ(non_usb, "0\n") << usb;
}

} // namespace
