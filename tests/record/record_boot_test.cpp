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
// A live system that cannot find its medium, as one booted from a place it does not know: its init
// gives up and the kernel panics.
const char broken_init[] = "echo 'Cannot find the live medium'\nexit 1\n";
const char hang_init[] = "echo 'init: waiting for nothing'\nwhile true; do sleep 10; done\n";
// A system that offers its user a shell on the console and no login prompt.
const char shell_init[] = "mount -t proc proc /proc\necho 'Tarnwick test system: a shell on the console'\nexec /bin/sh\n";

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
        // A file name that QEMU would read as an NBD address with options if it were not named as
        // a plain file.
        {"panic,nbd:localhost", "bios", broken_init, "180", "kernel panic", "failure", "Kernel panic - not syncing"},
        // Long enough for the kernel to start under TCG on a busy machine.
        {"hang", "loopback", hang_init, "75", "time-out after 75 s", "incomplete", "Linux version"},
    };
    for (const boot_case &c : cases) {
        std::string iso = make_iso(c.name, c.layout, c.init);
        std::string log = tmp.file(std::string(c.name) + "-log");
        record_test::run_result r = run_recorder(args(iso, log, {"--timeout", c.timeout}), {}, 300);
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out << r.err;
        EXPECT_EQ(read_env(log)["STOP_REASON"], c.stop_reason) << c.name;
        EXPECT_EQ(meta_value(log, "BOOT_RESULT"), c.boot_result) << c.name;
        EXPECT_NE(read_text(log + "/serial.log").find(c.console), std::string::npos) << c.name;
        // Every recording ends with a screenshot, its picture and its page.
        std::map<std::string, std::string> env = read_env(log);
        EXPECT_EQ(env["QMP"], "working") << c.name;
        EXPECT_TRUE(record_test::exists(log + "/" + env["LAST_SCREENSHOT"]) && !env["LAST_SCREENSHOT"].empty())
            << c.name;
        EXPECT_TRUE(record_test::exists(log + "/timeline.svg")) << c.name;
        EXPECT_TRUE(record_test::exists(log + "/report.html")) << c.name;
    }
    // The broken ISO as a CD: its cause line is among the errors, the panic counted once, the
    // domain follows from the cause, and the pvpanic device told of the panic as well.
    std::string log = tmp.file(std::string(cases[0].name) + "-log");
    std::string meta = read_text(log + "/analysis.meta");
    EXPECT_NE(meta.find("KERNEL_PANIC_COUNT=1\n"), std::string::npos) << meta;
    EXPECT_NE(meta.find("FAILURE_DOMAIN=kernel\n"), std::string::npos) << meta;
    EXPECT_NE(meta.find("GUEST_PANICKED=1\n"), std::string::npos) << meta;
    EXPECT_NE(meta.find("EXPLANATION='The kernel started but could not find its root file system (Cannot find "
                        "the live medium) after "), std::string::npos) << meta;
    std::string json = read_text(log + "/report.json");
    EXPECT_NE(json.find("\"errors\": [\"Cannot find the live medium\", "), std::string::npos) << json;
    EXPECT_NE(read_env(log)["GUEST_PANICKED"].find("yes"), std::string::npos);

    // The second command line of qemu.cmdline runs by hand: QEMU takes it and opens its QMP socket.
    std::string cmdline = read_text(log + "/qemu.cmdline");
    size_t second = cmdline.find("\n#");
    ASSERT_NE(second, std::string::npos) << cmdline;
    std::string rerun = cmdline.substr(cmdline.find('\n', second + 1) + 1);
    while (!rerun.empty() && rerun.back() == '\n')
        rerun.pop_back();
    EXPECT_EQ(rerun.find("fd="), std::string::npos) << rerun;
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", ("exec " + rerun + " </dev/null >/dev/null 2>&1").c_str(), (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    bool socket_up = false, exited = false;
    for (int waited_ms = 0; waited_ms < 20000 && !socket_up && !exited; waited_ms += 50) {
        socket_up = record_test::exists(log + "/rerun-qmp.sock");
        exited = waitpid(pid, nullptr, WNOHANG) == pid;
        usleep(50000);
    }
    if (!exited) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_TRUE(socket_up) << "QEMU did not take the command line to run again:\n" << rerun << "\n"
                           << read_text(log + "/rerun-qemu.log");
}

// busybox's shell on the console is a boot that worked: the recording stops at its prompt.
TEST_F(RecordBoot, ShellPromptIsSuccess)
{
    std::string iso = make_iso("shell", "bios", shell_init);
    std::string log = tmp.file("log");
    record_test::run_result r = run_recorder(args(iso, log, {"--timeout", "180"}), {}, 300);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_env(log)["STOP_REASON"], "shell prompt") << r.out;
    EXPECT_EQ(meta_value(log, "BOOT_RESULT"), "success");
    EXPECT_EQ(meta_value(log, "FAILURE_DOMAIN"), "none");
    EXPECT_EQ(meta_value(log, "BOOT_STAGE_FINAL"), "shell");
    EXPECT_NE(meta_value(log, "EXPLANATION").find("reached a shell prompt after "), std::string::npos);
    std::string serial = read_text(log + "/serial.log");
    EXPECT_NE(serial.find("a shell on the console"), std::string::npos) << serial;
    EXPECT_NE(serial.find("# "), std::string::npos) << serial;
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

// A disk is booted through a snapshot: a read-only loop device over a hybrid ISO (which boots as a
// disk as well) reaches the login prompt, and its file is the same afterwards.
TEST_F(RecordBoot, ReadOnlyDiskBootsThroughASnapshot)
{
    TARN_SKIP_WITHOUT_LOOP();
    std::string iso = make_iso("disk", "live", login_init);
    std::string before, after;
    ASSERT_EQ(tarn_test::run("sha256sum < " + quote(iso), &before), 0);
    std::string dev;
    ASSERT_EQ(tarn_test::run("losetup -r -f --show " + quote(iso), &dev), 0) << dev;
    while (!dev.empty() && dev.back() == '\n')
        dev.pop_back();
    std::string log = tmp.file("log");
    record_test::run_result r = run_recorder(args(dev, log, {"--timeout", "180"}), {}, 300);
    tarn_test::run("losetup -d " + quote(dev));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_env(log)["TARGET_TYPE"].rfind("block device", 0), 0u);
    EXPECT_NE(read_text(log + "/qemu.cmdline").find(",snapshot=on"), std::string::npos);
    ASSERT_EQ(tarn_test::run("sha256sum < " + quote(iso), &after), 0);
    EXPECT_EQ(before, after);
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

namespace {

// Why the package directory of this build cannot make a bootable Tarnwick disk, or "" when it can:
// it needs the stage-1 image and an EFI partition image whose boot loader is a real PE program.
std::string package_unusable(const std::string &pkg, const tarn_test::TempDir &tmp)
{
    for (const char *f : {"boot/boot.img", "boot/core.img.xz", "tarnwick/tarnwick.disk.img.xz",
                          "tarnwick-install"}) {
        if (access((pkg + "/" + f).c_str(), R_OK) != 0)
            return pkg + "/" + f + " is missing (assemble the package with its boot images first)";
    }
    std::string out;
    std::string efi = tmp.file("efi.img");
    if (tarn_test::run("xz -dc " + quote(pkg + "/tarnwick/tarnwick.disk.img.xz") + " > " + quote(efi), &out) != 0)
        return "the EFI partition image does not decompress: " + out;
    if (tarn_test::run("MTOOLS_SKIP_CHECK=1 mtype -i " + quote(efi) + " ::/EFI/BOOT/BOOTX64.EFI | head -c 2", &out) != 0 ||
        out != "MZ")
        return "the package's EFI partition image holds no real boot loader (a test fixture)";
    unlink(efi.c_str());
    return "";
}

} // namespace

// A Tarnwick disk on a loop device with the login ISO on its data partition: the recorder boots
// the disk itself and chooses the ISO in the Tarnwick menu, in BIOS and in UEFI mode.
TEST_F(RecordBoot, TarnwickDiskBootsAnIsoFromItsMenu)
{
    TARN_SKIP_WITHOUT_LOOP();
    // The package as scripts/build.sh or the package tests assemble it; TARNWICK_TEST_PACKAGE_DIR
    // names another assembled package directory.
    std::vector<std::string> candidates = {TARNWICK_PACKAGE_DIR, TARNWICK_PACKAGE_TEST_DIR};
    const char *other = getenv("TARNWICK_TEST_PACKAGE_DIR");
    if (other && *other)
        candidates = {other};
    std::string why;
    std::string found;
    for (const std::string &c : candidates) {
        std::string reason = package_unusable(c, tmp);
        if (reason.empty()) {
            found = c;
            break;
        }
        why += (why.empty() ? "" : "; ") + reason;
    }
    if (found.empty())
        GTEST_SKIP() << why;
    // A copy of its own: the installer writes its log and settings into the package directory.
    std::string pkg = tmp.file("package");
    std::string copy_out;
    ASSERT_EQ(tarn_test::run("cp -r " + quote(found) + " " + quote(pkg), &copy_out), 0) << copy_out;
    for (const char *tool : {"partx", "mount.exfat-fuse"}) {
        if (!tarn_test::have_tool(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    std::string iso = make_iso("login", "loopback", login_init);
    // A live ISO that the menu starts through its live layout, whose init finds no medium.
    std::string broken = make_iso("broken", "live", broken_init);
    std::string image = tmp.file("stick.img");
    ASSERT_TRUE(tarn_test::make_sparse_file(image, 1ull << 30));
    std::string out;
    {
        tarn_test::LoopDevice disk(image);
        ASSERT_TRUE(disk.ok());
        ASSERT_EQ(tarn_test::run("cd " + quote(pkg) + " && ./tarnwick-install install --device " +
                                     quote(disk.path()) + " --yes", &out), 0) << out;
    }
    // The data partition through a loop device of its own, mounted to copy the ISO onto it.
    ASSERT_EQ(tarn_test::run("partx -g -o START,SECTORS -n 1 " + quote(image), &out), 0) << out;
    unsigned long long start = 0, sectors = 0;
    ASSERT_EQ(sscanf(out.c_str(), "%llu %llu", &start, &sectors), 2) << out;
    {
        std::string mnt = tmp.file("data");
        ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
        std::string dev;
        ASSERT_EQ(tarn_test::run("losetup -f --show -o " + std::to_string(start * 512) + " --sizelimit " +
                                     std::to_string(sectors * 512) + " " + quote(image), &dev), 0) << dev;
        while (!dev.empty() && dev.back() == '\n')
            dev.pop_back();
        int rc;
        {
            tarn_test::FuseMount data(dev, mnt);
            rc = data.ok() ? tarn_test::run("cp " + quote(iso) + " " + quote(mnt + "/login.iso") + " && cp " +
                                                quote(broken) + " " + quote(mnt + "/broken.iso"), &out)
                           : 1;
            if (!data.ok())
                out = data.output();
            if (!data.unmount())
                rc = 1;
        }
        tarn_test::run("losetup -d " + quote(dev));
        ASSERT_EQ(rc, 0) << out;
    }
    tarn_test::LoopDevice disk(image);
    ASSERT_TRUE(disk.ok());
    // Every ISO of the stick in BIOS mode in one run, with the table of how each booted.
    std::string all = tmp.file("all-log");
    record_test::run_result r =
        run_recorder(args(disk.path(), all, {"--timeout", "300", "--all-isos", "--bios"}), {}, 900);
    EXPECT_EQ(r.status, 1) << r.out << r.err;   // the broken ISO did not boot
    std::string table = r.out.substr(r.out.find("\nISO ") + 1);
    // The columns of a row, split at runs of two blanks; the method of the live layout names the
    // live system once the menu passes the serial console to its kernel.
    auto row = [&](const std::string &iso) {
        std::vector<std::string> cols;
        size_t at = table.find("\n" + iso + "  ");
        if (at == std::string::npos)
            return cols;
        std::string line = table.substr(at + 1, table.find('\n', at + 1) - at - 1);
        for (size_t pos = 0; pos < line.size();) {
            size_t gap = line.find("  ", pos);
            cols.push_back(line.substr(pos, gap == std::string::npos ? std::string::npos : gap - pos));
            if (gap == std::string::npos)
                break;
            pos = line.find_first_not_of(' ', gap);
        }
        return cols;
    };
    std::vector<std::string> broken_row = row("/broken.iso"), login_row = row("/login.iso");
    ASSERT_EQ(broken_row.size(), 5u) << table;
    ASSERT_EQ(login_row.size(), 5u) << table;
    EXPECT_EQ(broken_row[1], "BIOS");
    EXPECT_EQ(broken_row[2].rfind("live layout", 0), 0u) << table;
    // The kernel's panic when the initramfs's /init ended names that init, though its last lines
    // before it were hardware ones and the init's own words went to the screen only.
    EXPECT_EQ(broken_row[3], "failure (initramfs)") << table;
    EXPECT_EQ(broken_row[4].rfind("failure after ", 0), 0u) << table;
    EXPECT_EQ(login_row[1], "BIOS");
    EXPECT_EQ(login_row[2], "loopback.cfg");
    EXPECT_EQ(login_row[3], "success");
    EXPECT_EQ(login_row[4].rfind("login after ", 0), 0u) << table;
    EXPECT_EQ(read_text(all + "/all-isos.txt"), table);
    std::string login_log = all + "/02-bios-_login.iso";
    EXPECT_NE(read_text(login_log + "/serial.log").find("iso_path=/login.iso"), std::string::npos);
    // The broken ISO's panic reaches the recorder through the pvpanic device, also when the menu
    // gives its kernel no serial console, and the recording ends at once, not at the time-out.
    std::string broken_log = all + "/01-bios-_broken.iso";
    std::map<std::string, std::string> env = read_env(broken_log);
    EXPECT_EQ(env["STOP_REASON"], "kernel panic");
    EXPECT_EQ(env["GUEST_PANICKED"], "yes (QEMU's pvpanic device)");
    std::string events = read_text(broken_log + "/events.txt");
    size_t panic = events.find(" GUEST_PANICKED ");
    size_t end = events.find(" end kernel panic");
    ASSERT_NE(panic, std::string::npos) << events;
    ASSERT_NE(end, std::string::npos) << events;
    long long panic_ms = atoll(events.c_str() + events.rfind('\n', panic) + 1);
    long long end_ms = atoll(events.c_str() + events.rfind('\n', end) + 1);
    EXPECT_LT(end_ms - panic_ms, 30000) << events;
    EXPECT_EQ(meta_value(broken_log, "BOOT_RESULT"), "failure");
    EXPECT_EQ(meta_value(broken_log, "GUEST_PANICKED"), "1");
    // The sentence tells how long the kernel ran before its panic, not how long QEMU did.
    std::string explanation = meta_value(broken_log, "EXPLANATION");
    size_t after = explanation.rfind(" after ");
    ASSERT_NE(after, std::string::npos) << explanation;
    EXPECT_LT(atof(explanation.c_str() + after + 7), 15.0) << explanation;
    EXPECT_EQ(read_env(broken_log)["ISO_MENU_ENTRY"].rfind("1 (/broken.iso  (", 0), 0u);

    // UEFI mode: the login ISO through the menu.
    std::string log = tmp.file("uefi-log");
    r = run_recorder(args(disk.path(), log, {"--timeout", "300", "--iso", "/login.iso", "--uefi"}), {}, 400);
    EXPECT_EQ(r.status, 0) << "UEFI\n" << r.out << r.err;
    EXPECT_NE(read_text(log + "/serial.log").find("iso_path=/login.iso"), std::string::npos);
    EXPECT_EQ(meta_value(log, "BOOT_RESULT"), "success");
}
