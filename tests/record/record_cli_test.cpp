// tarnwick-record as a user runs it, with a stand-in for QEMU (fake_qemu.sh) that plays the guest:
// refusals before anything starts, the recording loop, its stop reasons and exit statuses, the
// files of the log directory, and what remains after the recorder is killed.
#include "record_test_util.h"

#include <algorithm>
#include <dirent.h>
#include <csignal>

#ifndef FAKE_QEMU
#error FAKE_QEMU must name the stand-in for QEMU
#endif

using record_test::exists;
using record_test::meta_value;
using record_test::read_env;
using record_test::read_text;
using record_test::run_recorder;

namespace {

// A target the recorder accepts (a small disk image), a directory holding a "SeaBIOS" image for
// the stand-in's "-L help", and the place of the log directory.
struct fake_setup {
    // This must stay the first member: the paths below are built by calling tmp.file in their
    // initialisers, and C++ initialises members in the order they are declared.
    tarn_test::TempDir tmp;
    std::string target = tmp.file("disk.img");
    std::string bios_dir = tmp.file("bios");
    // Only a path, the constructor does not create it. The tests of refusals can so take its
    // existence as proof that the recorder went too far, and ForceReplacesAnEarlierRecordingOnly
    // makes the directory itself.
    std::string log_dir = tmp.file("log");
    std::string pid_file = tmp.file("qemu.pid");
    fake_setup()
    {
        // One sector of zeros that ends in the boot signature 0x55 0xAA at offsets 510 and 511,
        // which marks a boot sector for a BIOS.
        std::string sector(512, '\0');
        sector[510] = '\x55';
        sector[511] = '\xaa';
        tarn_test::write_file(target, sector.data(), sector.size());
        mkdir(bios_dir.c_str(), 0755);
        // One byte will do as content. The file also makes bios_dir a directory that is not empty,
        // which the "log directory in use" refusal depends on.
        tarn_test::write_file(bios_dir + "/bios-256k.bin", "x", 1);
    }
    // The order matters: RefusesBeforeStartingAnything replaces the BIOS directory by its index,
    // 1.
    std::vector<std::string> env(const std::string &mode) const
    {
        return {"FAKE_QEMU_MODE=" + mode, "FAKE_QEMU_BIOS_DIR=" + bios_dir,
                "FAKE_QEMU_PID_FILE=" + pid_file};
    }
    // The options come first and the two positional arguments last, target before log directory.
    // Extra options follow the defaults. StatusLineOnATerminal removes "--quiet" from this list
    // again, so it has to stay an element of its own.
    std::vector<std::string> args(std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> a = {"--qemu", FAKE_QEMU, "--no-kvm", "--quiet"};
        a.insert(a.end(), extra.begin(), extra.end());
        a.push_back(target);
        a.push_back(log_dir);
        return a;
    }
};

TEST(RecordCli, RefusesBeforeStartingAnything)
{
    struct refusal {
        const char *what;
        const char *message;
        std::vector<std::string> (*args)(const fake_setup &);
        bool bios;   // the stand-in finds SeaBIOS
    };
    const refusal cases[] = {
        {"QEMU missing", "QEMU is missing",
         [](const fake_setup &f) { return std::vector<std::string>{"--qemu", "/nonexistent/qemu-system-x86_64", f.target, f.log_dir}; }, true},
        {"SeaBIOS missing", "SeaBIOS", [](const fake_setup &f) { return f.args(); }, false},
        {"OVMF missing", "OVMF",
         [](const fake_setup &f) { return f.args({"--uefi", "--firmware-dir", f.bios_dir}); }, true},
        {"target missing", "cannot read the target",
         [](const fake_setup &f) { return std::vector<std::string>{"--qemu", FAKE_QEMU, f.target + ".gone", f.log_dir}; }, true},
        {"target is a directory", "neither a file nor a block device",
         [](const fake_setup &f) { return std::vector<std::string>{"--qemu", FAKE_QEMU, f.bios_dir, f.log_dir}; }, true},
        {"log directory in use", "is not empty",
         [](const fake_setup &f) { return std::vector<std::string>{"--qemu", FAKE_QEMU, f.target, f.bios_dir}; }, true},
        {"log directory is a file", "is not a directory",
         [](const fake_setup &f) { return std::vector<std::string>{"--qemu", FAKE_QEMU, f.target, f.target}; }, true},
        {"empty --until", "--until needs",
         [](const fake_setup &f) { return f.args({"--until="}); }, true},
        {"blank --until", "--until needs",
         [](const fake_setup &f) { return f.args({"--until", "  "}); }, true},
        {"zero time-out", "--timeout needs",
         [](const fake_setup &f) { return f.args({"--timeout", "0"}); }, true},
        {"time-out not a number", "--timeout needs",
         [](const fake_setup &f) { return f.args({"--timeout=5s"}); }, true},
        {"unknown option", "unknown option", [](const fake_setup &f) { return f.args({"--frobnicate"}); }, true},
        {"no log directory", "TARGET and LOG_DIR",
         [](const fake_setup &f) { return std::vector<std::string>{"--qemu", FAKE_QEMU, f.target}; }, true},
    };
    for (const refusal &c : cases) {
        fake_setup f;
        std::vector<std::string> env = f.env("login");
        if (!c.bios)
            env[1] = "FAKE_QEMU_BIOS_DIR=/nonexistent";
        record_test::run_result r = run_recorder(c.args(f), env);
        EXPECT_EQ(r.status, 2) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_FALSE(exists(f.log_dir)) << c.what;
        EXPECT_FALSE(exists(f.pid_file)) << c.what << ": the guest was started";
        EXPECT_TRUE(exists(f.bios_dir + "/bios-256k.bin")) << c.what;
        EXPECT_FALSE(exists(f.bios_dir + "/env.txt")) << c.what;
    }
}

TEST(RecordCli, StopReasonsVerdictsAndExitStatuses)
{
    struct run_case {
        const char *mode;
        std::vector<std::string> extra;
        int status;
        const char *stop_reason;
        const char *boot_result;   // "" when no analysis is expected
        const char *recording;
        uint64_t trace_events;
        const char *failure_domain;   // "" when not looked at
    };
    const run_case cases[] = {
        {"login", {}, 0, "login prompt", "success", "complete", 3, "none"},
        {"login", {"--until", "off", "--timeout", "2"}, 0, "time-out after 2 s", "success", "complete", 3, ""},
        {"panic", {}, 1, "kernel panic", "failure", "complete", 3, ""},
        {"panic", {"--until", "off", "--timeout", "2"}, 1, "time-out after 2 s", "failure", "complete", 3, ""},
        {"poweroff", {}, 1, "the guest powered off or reset", "incomplete", "complete", 3, ""},
        // No error, stopped by the time-out in the kernel's start: its hardware lines name no
        // hardware fault.
        {"hang", {"--timeout", "2"}, 1, "time-out after 2 s", "incomplete", "complete", 3, "kernel"},
        {"flood", {}, 0, "login prompt", "success", "complete", 20003, ""},
        {"fail", {}, 2, "QEMU ended with exit status 1 (see qemu.log)", "", "failed", 0, ""},
        // A shell on the console is a boot that worked, and the recording stops there.
        {"shell", {}, 0, "shell prompt", "success", "complete", 3, "none"},
        {"shell", {"--until", "login"}, 0, "shell prompt", "success", "complete", 3, "none"},
        {"shell", {"--until", "panic", "--timeout", "2"}, 0, "time-out after 2 s", "success", "complete", 3, "none"},
        // A prompt of one's own, named with --until (blanks at its end do not count).
        {"own-prompt", {"--until", "ready>"}, 0, "prompt \"ready>\"", "success", "complete", 3, "none"},
        {"own-prompt", {"--timeout", "2"}, 1, "time-out after 2 s", "incomplete", "complete", 3, "userspace"},
        {"shell", {"--until", "ready> ", "--timeout", "2"}, 0, "time-out after 2 s", "success", "complete", 3, "none"},
    };
    for (const run_case &c : cases) {
        fake_setup f;
        std::string what = std::string(c.mode);
        for (const std::string &e : c.extra)
            what += " " + e;
        record_test::run_result r = run_recorder(f.args(c.extra), f.env(c.mode));
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.out << r.err;
        std::map<std::string, std::string> env = read_env(f.log_dir);
        EXPECT_EQ(env["STOP_REASON"], c.stop_reason) << what;
        EXPECT_EQ(env["RECORDING"], c.recording) << what;
        EXPECT_EQ(env["KVM"], "no") << what;
        EXPECT_EQ(env["TRACE_EVENTS"], std::to_string(c.trace_events)) << what;
        for (const char *key : {"HOST_CPU", "QEMU_VERSION", "FIRMWARE", "MEMORY_MB", "TARGET",
                                "TIMEOUT_S", "START_TIME", "END_TIME"})
            EXPECT_FALSE(env[key].empty()) << what << ": " << key;
        // The exact command line, a comment, and one to run again by hand without the descriptors.
        std::string cmdline = read_text(f.log_dir + "/qemu.cmdline");
        EXPECT_EQ(cmdline.find(std::string(FAKE_QEMU) + " -name tarnwick-record"), 0u) << what;
        std::string first = cmdline.substr(0, cmdline.find('\n'));
        EXPECT_NE(first.find("socket,id=console,fd=3"), std::string::npos) << what;
        EXPECT_NE(first.find("socket,id=qmp,fd=4"), std::string::npos) << what;
        EXPECT_NE(first.find("-device pvpanic"), std::string::npos) << what;
        EXPECT_NE(first.find("snapshot=on"), std::string::npos) << what;
        size_t comment = cmdline.find("\n# ");
        ASSERT_NE(comment, std::string::npos) << what;
        std::string rerun = cmdline.substr(cmdline.find('\n', comment + 1) + 1);
        EXPECT_EQ(rerun.find(std::string(FAKE_QEMU) + " -D " + f.log_dir + "/rerun-qemu.log -name"), 0u) << rerun;
        EXPECT_EQ(rerun.find("fd="), std::string::npos) << rerun;
        EXPECT_NE(rerun.find("file,id=console,path=" + f.log_dir + "/rerun-serial.log"), std::string::npos) << rerun;
        EXPECT_NE(rerun.find("socket,id=qmp,path=" + f.log_dir + "/rerun-qmp.sock,server=on,wait=off"),
                  std::string::npos) << rerun;
        EXPECT_EQ(rerun.find('\n'), rerun.size() - 1) << rerun;
        if (*c.failure_domain) {
            EXPECT_EQ(meta_value(f.log_dir, "FAILURE_DOMAIN"), c.failure_domain) << what;
        }
        if (*c.boot_result) {
            EXPECT_EQ(meta_value(f.log_dir, "BOOT_RESULT"), c.boot_result) << what;
            EXPECT_NE(r.out.find(std::string("boot result: ") + c.boot_result), std::string::npos) << what;
            // The closing lines name every file of the log directory, report.html first.
            size_t reports = r.out.find("reports:   " + f.log_dir + "/report.html (open it in a browser)\n");
            EXPECT_NE(reports, std::string::npos) << what << "\n" << r.out;
            std::string closing = reports == std::string::npos ? "" : r.out.substr(reports);
            DIR *d = opendir(f.log_dir.c_str());
            ASSERT_NE(d, nullptr);
            while (struct dirent *e = readdir(d)) {
                std::string name = e->d_name;
                if (name == "." || name == ".." || name.rfind("screen-", 0) == 0)
                    continue;
                EXPECT_NE(closing.find(name), std::string::npos) << what << ": " << name << " is not named\n" << closing;
            }
            closedir(d);
            EXPECT_NE(read_text(f.log_dir + "/serial.log").find("Linux version 6.1.0-test"), std::string::npos) << what;
        } else {
            EXPECT_FALSE(exists(f.log_dir + "/analysis.meta")) << what;
            EXPECT_NE(r.err.find("Could not open 'x'"), std::string::npos) << what << "\n" << r.err;
        }
        std::string out;
        EXPECT_EQ(tarn_test::run(std::string(BOOT_ANALYZER) + " trace " + record_test::quote(f.log_dir + "/trace.bin") + " --format csv", &out), 0) << what;
    }
}

// QEMU's side of QMP: a panic the pvpanic device reported ends the recording with no panic on the
// console, SHUTDOWN's reason tells a power-off from a reset, and a QMP that talks nonsense is
// given up while the console still records the boot.
TEST(RecordCli, QmpEventsScreenshotsAndABrokenQmp)
{
    // The field qmp is compared as a prefix, so the recorder may add details behind it, while
    // stop_reason has to match in full.
    struct qmp_case {
        const char *mode;
        int status;
        const char *stop_reason;
        const char *boot_result;
        const char *qmp;
        const char *event;        // in events.txt
        bool end_screenshot;
    };
    // Only the first row ends with a screenshot to look for. In the last row QMP is lost but the
    // login prompt still arrives on the console, so the verdict is success and the status 0.
    const qmp_case cases[] = {
        {"pvpanic", 1, "kernel panic", "failure", "working", " GUEST_PANICKED action=pause info.type=hyper-v\n", true},
        {"qmp-poweroff", 1, "the guest powered off", "incomplete", "working", " SHUTDOWN guest=true reason=guest-shutdown\n", false},
        {"qmp-reset", 1, "the guest reset itself", "incomplete", "working", " SHUTDOWN guest=true reason=guest-reset\n", false},
        {"qmp-garbage", 0, "login prompt", "success", "failed: QEMU sent a QMP message that is not one", " qmp-failed ", false},
    };
    for (const qmp_case &c : cases) {
        fake_setup f;
        record_test::run_result r = run_recorder(f.args(), f.env(c.mode));
        EXPECT_EQ(r.status, c.status) << c.mode << "\n" << r.out << r.err;
        std::map<std::string, std::string> env = read_env(f.log_dir);
        EXPECT_EQ(env["STOP_REASON"], c.stop_reason) << c.mode;
        // rfind with position 0 can match only at the start, which makes it a test for a prefix.
        EXPECT_EQ(env["QMP"].rfind(c.qmp, 0), 0u) << c.mode << ": " << env["QMP"];
        EXPECT_EQ(meta_value(f.log_dir, "BOOT_RESULT"), c.boot_result) << c.mode;
        std::string events = read_text(f.log_dir + "/events.txt");
        EXPECT_NE(events.find(c.event), std::string::npos) << c.mode << "\n" << events;
        // The stop reason in events.txt must be the same text as in env.txt, up to the end of its
        // line.
        EXPECT_NE(events.find(std::string(" end ") + c.stop_reason + "\n"), std::string::npos) << c.mode << "\n" << events;
        // One time per line feed of the console.
        std::string serial = read_text(f.log_dir + "/serial.log");
        std::string times = read_text(f.log_dir + "/serial.times");
        EXPECT_EQ(std::count(times.begin(), times.end(), '\n'), std::count(serial.begin(), serial.end(), '\n')) << c.mode;
        if (c.end_screenshot) {
            EXPECT_EQ(env["GUEST_PANICKED"], "yes (QEMU's pvpanic device)");
            // "-end.png" is 8 characters long, so this compares the tail of the name and leaves
            // the number in front of it open.
            EXPECT_EQ(env["LAST_SCREENSHOT"].substr(env["LAST_SCREENSHOT"].size() - 8), "-end.png") << env["LAST_SCREENSHOT"];
            EXPECT_TRUE(exists(f.log_dir + "/" + env["LAST_SCREENSHOT"]));
            EXPECT_EQ(meta_value(f.log_dir, "GUEST_PANICKED"), "1");
            // The picture is embedded in the page as a data URI, not linked as a file beside it.
            EXPECT_NE(read_text(f.log_dir + "/report.html").find("data:image/png;base64,"), std::string::npos);
        }
    }
}

// The directory starts with three files: one that is the user's own, one that a recording writes
// again, and a screenshot name from an earlier run. They must be kept, replaced and removed, in
// that order.
TEST(RecordCli, ForceReplacesAnEarlierRecordingOnly)
{
    fake_setup f;
    ASSERT_EQ(mkdir(f.log_dir.c_str(), 0755), 0);
    tarn_test::write_file(f.log_dir + "/notes.txt", "mine", 4);
    tarn_test::write_file(f.log_dir + "/report.txt", "stale", 5);
    tarn_test::write_file(f.log_dir + "/screen-07-end.png", "stale", 5);
    record_test::run_result r = run_recorder(f.args({"--force"}), f.env("login"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_text(f.log_dir + "/notes.txt"), "mine");
    EXPECT_NE(read_text(f.log_dir + "/report.txt").find("Boot Analysis Report"), std::string::npos);
    EXPECT_FALSE(exists(f.log_dir + "/screen-07-end.png"));   // a screenshot of the earlier recording
}

// A boot menu whose two long titles GRUB cut to the same text: --iso refuses to guess between
// them, and --all-isos records each by its place in the menu.
TEST(RecordCli, MenuEntriesAlikeAreNotTakenForEachOther)
{
    // The ">" at the end is the mark of a title that was cut. The text before it is all that can
    // be compared with a wanted path.
    const std::string cut = "/isos/a distribution whose name goes on and on and on, version 2024.1>";
    const std::string menu = "/a.iso  (30 MiB, live)|" + cut + "|" + cut + "|Boot the next device|Reboot";
    {
        fake_setup f;
        std::vector<std::string> env = f.env("menu");
        env.push_back("FAKE_QEMU_MENU=" + menu);
        // The wanted path agrees with the cut title up to "2024.1" and then goes on with "
        // server.iso", so entries 2 and 3 fit it equally well.
        record_test::run_result r = run_recorder(
            f.args({"--iso", "/isos/a distribution whose name goes on and on and on, version 2024.1 server.iso"}), env);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find("the boot menu cuts the titles of 2 entries that could be /isos/a distribution"),
                  std::string::npos) << r.err;
        EXPECT_EQ(read_env(f.log_dir)["RECORDING"], "failed");
        // The refusal has to come before an entry is chosen: the guest's console shows no boot.
        EXPECT_EQ(read_text(f.log_dir + "/serial.log").find("Booting"), std::string::npos);
    }
    // A new fixture, because the log directory of the first part is in use and would be refused.
    fake_setup f;
    std::vector<std::string> env = f.env("menu");
    env.push_back("FAKE_QEMU_MENU=" + menu);
    record_test::run_result r = run_recorder(f.args({"--all-isos", "--bios"}), env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    struct chosen_case {
        const char *dir;
        std::string booted;
    };
    // A directory name is made of the place in the menu, the firmware mode and the title, in which
    // slashes, blanks and commas become underscores: "/a.iso" gives "_a.iso". The number in front
    // is what keeps the recordings of the two equal titles apart.
    const chosen_case cases[] = {
        {"01-bios-_a.iso", "Booting `/a.iso  (30 MiB, live)' (entry 1)"},
        {"02-bios-_isos_a_distribution_whose_name_goes_on_and_on_and_on__version_2024.1___",
         "Booting `" + cut + "' (entry 2)"},
        {"03-bios-_isos_a_distribution_whose_name_goes_on_and_on_and_on__version_2024.1___",
         "Booting `" + cut + "' (entry 3)"},
    };
    for (const chosen_case &c : cases) {
        std::string dir = f.log_dir + "/" + c.dir;
        EXPECT_NE(read_text(dir + "/serial.log").find(c.booted), std::string::npos) << c.dir << "\n" << r.out;
        EXPECT_EQ(meta_value(dir, "BOOT_RESULT"), "success") << c.dir;
    }
    std::string table = read_text(f.log_dir + "/all-isos.txt");
    // The titles alone would give two rows that look the same, so the table adds the entry number
    // to each.
    EXPECT_NE(table.find(cut + " (menu entry 2, its title cut by the menu)  BIOS"), std::string::npos) << table;
    EXPECT_NE(table.find(cut + " (menu entry 3, its title cut by the menu)  BIOS"), std::string::npos) << table;
}

// Signal 0 delivers nothing and only checks that the process exists. One that has ended but was
// not yet reaped by its parent still counts as alive, so callers have to poll. The pid must be
// positive, as 0 and negative values address groups of processes.
bool process_alive(pid_t pid)
{
    return kill(pid, 0) == 0;
}

// Polls the file every 50 ms and returns -1 when wait_ms has passed without a complete line.
pid_t read_pid(const std::string &path, int wait_ms)
{
    for (int waited = 0; waited < wait_ms; waited += 50) {
        // The line feed shows that the number is complete. Without this check a file caught half
        // written, "12" of "1234\n", would give the pid of some other process.
        std::string text = read_text(path);
        if (!text.empty() && text.back() == '\n')
            return static_cast<pid_t>(atol(text.c_str()));
        usleep(50000);
    }
    return -1;
}

// A killed recorder takes its guest with it and leaves env.txt saying the recording did not end;
// an interrupted one stops the guest, analyses what it has and says so with exit status 2.
TEST(RecordCli, KilledOrInterruptedRecorder)
{
    // SIGKILL cannot be caught, so the recorder gets no chance to clean up, whereas SIGINT lets it
    // finish in order. The guest has to be gone after both.
    for (int sig : {SIGKILL, SIGINT}) {
        fake_setup f;
        tarn_test::TempDir out;
        // The guest hangs and the time-out is 60 s, so the signal and not the recorder's own stop
        // conditions should end the run.
        pid_t pid = record_test::start_recorder(f.args({"--timeout", "60"}), f.env("hang"),
                                                out.file("out"), out.file("err"));
        ASSERT_GT(pid, 0);
        pid_t guest = read_pid(f.pid_file, 20000);
        // This has to come before the pid is used: read_pid returns -1 when it gives up, and kill
        // with -1 would signal every process the user may signal.
        ASSERT_GT(guest, 0) << read_text(out.file("err"));
        // The pid file tells only that the guest has started. The pause gives the recorder time to
        // get on with the recording before the signal comes.
        usleep(300000);
        kill(pid, sig);
        int status = record_test::wait_recorder(pid, 30);
        bool gone = false;
        // The guest may end a little after the recorder, so it gets 100 rounds of 50 ms, about 5
        // s, to disappear.
        for (int i = 0; i < 100 && !gone; i++) {
            gone = !process_alive(guest);
            usleep(50000);
        }
        EXPECT_TRUE(gone) << "the guest outlived the recorder (signal " << sig << ")";
        // A guest that did survive is ended here, so that a failed test leaves no process behind.
        if (!gone)
            kill(guest, SIGKILL);
        std::map<std::string, std::string> env = read_env(f.log_dir);
        if (sig == SIGKILL) {
            // A death by signal is reported in the way of the shell, as 128 plus the signal
            // number: 137 for SIGKILL.
            EXPECT_EQ(status, 128 + SIGKILL);
            // A killed process can write nothing more, so this text must already have been in
            // env.txt while the recording ran.
            EXPECT_EQ(env["RECORDING"].rfind("not finished", 0), 0u) << env["RECORDING"];
        } else {
            EXPECT_EQ(status, 2) << read_text(out.file("err"));
            EXPECT_EQ(env["RECORDING"], "interrupted");
            EXPECT_EQ(env["STOP_REASON"].rfind("interrupted by signal", 0), 0u) << env["STOP_REASON"];
            // The verdict is the same as for a hang that reaches its time-out, but the exit status
            // is 2 instead of 1, since the recording was cut short.
            EXPECT_EQ(meta_value(f.log_dir, "BOOT_RESULT"), "incomplete");
        }
    }
}

// Converts a trace log by itself, without a target or a guest, and lets the analyzer read the
// result back.
TEST(RecordCli, ConvertTraceCommand)
{
    tarn_test::TempDir tmp;
    // Two trace events with a plain message of QEMU between them. The message must be skipped
    // without stopping the conversion, so three lines give 2 events, one of them a serial write.
    std::string log = "1@5.000001:serial_write write addr 0x00 val 0x41\n"
                      "qemu-system-x86_64: a message\n"
                      "1@5.000002:ide_sector_read sector=1 nsectors=1\n";
    tarn_test::write_file(tmp.file("qemu.log"), log.data(), log.size());
    record_test::run_result r = run_recorder({"--convert-trace", tmp.file("qemu.log"), tmp.file("trace.bin")});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out;
    EXPECT_EQ(tarn_test::run(std::string(BOOT_ANALYZER) + " trace " + tmp.file("trace.bin"), &out), 0);
    EXPECT_NE(out.find("Total events:     2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Serial writes:  1\n"), std::string::npos) << out;
    r = run_recorder({"--convert-trace", tmp.file("missing.log"), tmp.file("t2.bin")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot open the trace log"), std::string::npos) << r.err;
}

} // namespace

namespace {

// On a terminal the recorder keeps one status line up to date: elapsed time, stage so far, serial
// lines and trace events. script(1) gives it a terminal.
TEST(RecordCli, StatusLineOnATerminal)
{
    if (!tarn_test::have_tool("script"))
        GTEST_SKIP() << "script (util-linux) is not installed";
    fake_setup f;
    // One shell command for both runs below: the variables as NAME=value words for env(1), then
    // the recorder and its arguments, each quoted.
    std::string cmd;
    for (const std::string &e : f.env("login"))
        cmd += record_test::quote(e) + " ";
    cmd += std::string(TARNWICK_RECORD);
    for (const std::string &a : f.args()) {
        // The option comes from fake_setup::args and is left out here, because this test is about
        // the output it would suppress.
        if (a != "--quiet")
            cmd += " " + record_test::quote(a);
    }
    std::string out;
    // The first run has its output captured and no terminal, so the sequence that erases to the
    // end of a line must not appear in it.
    int rc = tarn_test::run("env " + cmd, &out);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(out.find("\x1b[K"), std::string::npos) << "a status line without a terminal:\n" << out;
    // The second run uses the same log directory without "--force" and would be refused if the
    // first recording were still there.
    ASSERT_EQ(tarn_test::run("rm -rf " + record_test::quote(f.log_dir)), 0);
    // With -e script returns the exit status of the command, without which rc would say nothing
    // about the recorder. The whole command is quoted once more because script hands it to a shell
    // as a single argument, and the typescript goes to /dev/null since the output is captured
    // anyway.
    rc = tarn_test::run("script -qfec " + record_test::quote("env " + cmd) + " /dev/null", &out);
    EXPECT_EQ(rc, 0) << out;
    // A carriage return followed by the erase sequence is what rewrites the status line in place
    // instead of adding a new one.
    EXPECT_NE(out.find("\r\x1b[K"), std::string::npos) << out;
    EXPECT_NE(out.find("stage "), std::string::npos) << out;
    EXPECT_NE(out.find(" lines  trace "), std::string::npos) << out;
    EXPECT_NE(out.find("boot result: success"), std::string::npos) << out;
}

} // namespace
