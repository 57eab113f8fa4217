// Real boots under QEMU: test ISOs built from Debian's kernel and busybox reach a login prompt,
// panic or hang, in BIOS and UEFI mode, and an entry of a GRUB menu is chosen through the serial
// console. KVM is used when a short real boot under it works here, TCG otherwise.
#include "record_test_util.h"

#include <sys/stat.h>

#ifndef TEST_COMMON_DIR
#error TEST_COMMON_DIR must name tests/common
#endif

using record_test::meta_value;
using record_test::quote;
using record_test::read_env;
using record_test::read_text;
using record_test::run_recorder;

namespace {

const char login_init[] =
    "mount -t proc proc /proc\n"
    "echo \"cmdline: $(cat /proc/cmdline)\"\n"
    "echo 'Welcome to the Tarnwick test system'\n"
    "printf 'tarnwick-test login: '\n"
    "while true; do sleep 10; done\n";
const char panic_init[] = "echo 'init: giving up'\nexit 1\n";
const char hang_init[] = "echo 'init: waiting for nothing'\nwhile true; do sleep 10; done\n";

std::string reason_to_skip()
{
    for (const char *tool : {"qemu-system-x86_64", "xorriso", "grub-mkrescue", "busybox", "cpio"}) {
        if (!tarn_test::have_tool(tool))
            return std::string(tool) + " is not installed";
    }
    std::string out;
    if (tarn_test::run("ls /boot/vmlinuz-* >/dev/null", &out) != 0)
        return "no kernel in /boot (install linux-image-amd64)";
    return "";
}

std::string accel_flag()
{
    static std::string flag;
    if (flag.empty()) {
        std::string out;
        tarn_test::run(std::string(TEST_COMMON_DIR) + "/qemu_accel.sh", &out);
        flag = out.rfind("kvm", 0) == 0 ? "--kvm" : "--no-kvm";
    }
    return flag;
}

class RecordBoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why = reason_to_skip();
        if (!why.empty())
            GTEST_SKIP() << why;
    }
    // Builds an ISO of the layout with the init script; fails the test when that does not work.
    std::string make_iso(const std::string &name, const std::string &layout, const char *init)
    {
        std::string script = tmp.file(name + ".init");
        tarn_test::write_file(script, init, strlen(init));
        std::string iso = tmp.file(name + ".iso");
        std::string out;
        EXPECT_EQ(tarn_test::run(std::string(TEST_COMMON_DIR) + "/make_test_iso.sh " + quote(iso) +
                                     " " + layout + " " + quote(script), &out), 0) << out;
        return iso;
    }
    std::vector<std::string> args(const std::string &target, const std::string &log,
                                  std::vector<std::string> extra, bool decide_kvm_here = true)
    {
        std::vector<std::string> a = {"--quiet", "--memory", "512", "--cpus", "1"};
        if (decide_kvm_here)
            a.push_back(accel_flag());
        a.insert(a.end(), extra.begin(), extra.end());
        a.push_back(target);
        a.push_back(log);
        return a;
    }
    tarn_test::TempDir tmp;
};

// The recorder decides KVM itself here, by its own probe boot.
TEST_F(RecordBoot, LoginPromptIsSuccessWithKernelLinesAndTrace)
{
    std::string iso = make_iso("login", "live", login_init);
    std::string log = tmp.file("log");
    record_test::run_result r = run_recorder(args(iso, log, {"--timeout", "180"}, false), {}, 300);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::map<std::string, std::string> env = read_env(log);
    EXPECT_EQ(env["STOP_REASON"], "login prompt");
    EXPECT_NE(env["KVM_DECISION"].find("probe boot"), std::string::npos) << env["KVM_DECISION"];
    EXPECT_EQ(meta_value(log, "BOOT_RESULT"), "success");
    std::string serial = read_text(log + "/serial.log");
    EXPECT_NE(serial.find("Linux version"), std::string::npos);
    EXPECT_NE(serial.find("tarnwick-test login: "), std::string::npos);
    std::string out;
    ASSERT_EQ(tarn_test::run(std::string(BOOT_ANALYZER) + " trace " + quote(log + "/trace.bin") +
                                 " --format json", &out), 0);
    // The kernel's console goes through the serial port and the ISO is read from the CD-ROM.
    for (const char *field : {"\"total_events\": ", "\"disk_reads\": ", "\"serial_writes\": "}) {
        size_t pos = out.find(field);
        ASSERT_NE(pos, std::string::npos) << out;
        EXPECT_GT(atol(out.c_str() + pos + strlen(field)), 100) << field << "\n" << out;
    }
}

TEST_F(RecordBoot, PanicIsFailureAndHangIsIncomplete)
{
    struct boot_case {
        const char *name;
        const char *layout;
        const char *init;
        const char *timeout;
        const char *stop_reason;
        const char *boot_result;
        const char *console;
    };
    const boot_case cases[] = {
        {"panic", "bios", panic_init, "180", "kernel panic", "failure", "Kernel panic - not syncing"},
        {"hang", "loopback", hang_init, "45", "time-out after 45 s", "incomplete", "Linux version"},
    };
    for (const boot_case &c : cases) {
        std::string iso = make_iso(c.name, c.layout, c.init);
        std::string log = tmp.file(std::string(c.name) + "-log");
        record_test::run_result r = run_recorder(args(iso, log, {"--timeout", c.timeout}), {}, 300);
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out << r.err;
        EXPECT_EQ(read_env(log)["STOP_REASON"], c.stop_reason) << c.name;
        EXPECT_EQ(meta_value(log, "BOOT_RESULT"), c.boot_result) << c.name;
        EXPECT_NE(read_text(log + "/serial.log").find(c.console), std::string::npos) << c.name;
    }
}

TEST_F(RecordBoot, UefiBootOfAnIsoReachesLogin)
{
    if (access("/usr/share/OVMF/OVMF_CODE_4M.fd", R_OK) != 0 && access("/usr/share/OVMF/OVMF_CODE.fd", R_OK) != 0)
        GTEST_SKIP() << "OVMF is not installed";
    std::string iso = make_iso("uefi", "loopback", login_init);
    std::string log = tmp.file("log");
    record_test::run_result r = run_recorder(args(iso, log, {"--uefi", "--timeout", "240"}), {}, 300);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_env(log)["STOP_REASON"], "login prompt");
    EXPECT_EQ(read_env(log)["FIRMWARE"].rfind("OVMF ", 0), 0u);
    EXPECT_EQ(meta_value(log, "BOOT_RESULT"), "success");
}

// A GRUB menu that names its entries by ISO paths, as the Tarnwick menu does: the recorder walks
// down to the wanted entry, and gives up on one the menu does not have.
TEST_F(RecordBoot, MenuEntryIsChosenThroughTheSerialConsole)
{
    std::string base = make_iso("menu-base", "bios", login_init);
    const char cfg[] =
        "serial --unit=0 --speed=115200\n"
        "terminal_input console serial\n"
        "terminal_output console serial\n"
        "set timeout=-1\n"
        "set default=0\n"
        "menuentry \"/alpha.iso\" { linux /tarnwick-test/kernel console=ttyS0 tarnwick_entry=alpha; initrd /tarnwick-test/initramfs }\n"
        "menuentry \"/distros/beta.iso\" { linux /tarnwick-test/kernel console=ttyS0 tarnwick_entry=beta; initrd /tarnwick-test/initramfs }\n"
        "menuentry \"Boot the next device\" { exit }\n";
    tarn_test::write_file(tmp.file("grub.cfg"), cfg, strlen(cfg));
    std::string iso = tmp.file("menu.iso");
    std::string out;
    ASSERT_EQ(tarn_test::run("xorriso -indev " + quote(base) + " -outdev " + quote(iso) +
                                 " -boot_image any replay -map " + quote(tmp.file("grub.cfg")) +
                                 " /boot/grub/grub.cfg", &out), 0) << out;

    std::string log = tmp.file("log");
    record_test::run_result r =
        run_recorder(args(iso, log, {"--timeout", "180", "--iso", "/distros/beta.iso"}), {}, 300);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_env(log)["ISO_CHOICE"], "/distros/beta.iso");
    std::string serial = read_text(log + "/serial.log");
    EXPECT_NE(serial.find("tarnwick_entry=beta"), std::string::npos);
    EXPECT_EQ(serial.find("tarnwick_entry=alpha"), std::string::npos);

    std::string missing_log = tmp.file("missing-log");
    r = run_recorder(args(iso, missing_log, {"--timeout", "120", "--iso", "/gone.iso"}), {}, 300);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("the boot menu has no entry /gone.iso"), std::string::npos) << r.err;
    EXPECT_EQ(read_env(missing_log)["RECORDING"], "failed");
}

} // namespace
