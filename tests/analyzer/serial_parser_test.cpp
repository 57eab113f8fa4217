// The serial console classifier: line rules, stage bookkeeping, boot duration and the two views.
#include "analyzer_test_util.h"
#include "serial_parser.h"
#include "serial_rules.h"

#include <cstring>

#include <memory>

namespace {

// Owns a summary for one test. rc starts at -1 and the destructor frees the line list only when rc
// is 0, so a summary that was never parsed, or failed to parse, is not passed to
// serial_free_summary. A test that frees the list by hand must set rc back to -1. The destructor
// body runs before the member s is destroyed, so the pointer is still good there.
struct parsed_serial {
    std::unique_ptr<serial_summary> s{new serial_summary()};
    int rc = -1;
    ~parsed_serial() { if (rc == 0) serial_free_summary(s.get()); }
};

// Fills a caller's object instead of returning one, because ASSERT_TRUE needs a function returning
// void. If the file cannot be written, rc stays -1 and the caller's own check of rc stops the
// test.
void parse_log(const std::string &bytes, parsed_serial *p)
{
    tarn_test::TempDir tmp;
    std::string path = tmp.file("serial.log");
    ASSERT_TRUE(analyzer_test::write_file(path, bytes));
    p->rc = serial_parse_file(path.c_str(), p->s.get());
}

std::string view(const serial_summary *s, void (*printer)(const serial_summary *, FILE *))
{
    return analyzer_test::captured([&](FILE *f) { printer(s, f); });
}

TEST(SerialClassify, KeywordRulesInOrder)
{
    struct line_case {
        const char *line;
        boot_stage stage;
    };
    const line_case cases[] = {
        {"Kernel panic - not syncing: VFS: Unable to mount root fs", STAGE_ERROR},
        {"end Kernel Panic here", STAGE_ERROR},
        {"something not syncing.", STAGE_ERROR},
        {"BUG: unable to handle page fault", STAGE_ERROR},
        {"Oops: 0002 [#1] SMP", STAGE_ERROR},
        {"Call Trace:", STAGE_ERROR},
        {"ACPI: BUG: something", STAGE_HARDWARE_INIT},
        {"[drm:foo] BUG: x", STAGE_UNKNOWN},
        {"ACPI Error: BUG: kernel panic", STAGE_ERROR},   // a panic is never harmless
        {"BdsDxe: loading Boot0001", STAGE_FIRMWARE},
        {"UEFI firmware starting", STAGE_FIRMWARE},
        {"Welcome to GRUB", STAGE_BOOTLOADER},
        {"systemd-boot 252", STAGE_BOOTLOADER},
        {"[    0.000000] Linux version 6.1", STAGE_KERNEL_INIT},
        {"Started Login Service", STAGE_LOGIN},
        {"Login incorrect", STAGE_LOGIN},
        {"debian login: ", STAGE_LOGIN},
        {"systemd[1]: Reached target Multi-User System", STAGE_COMPLETE},
        {"Boot complete", STAGE_COMPLETE},
        {"Starting systemd-udevd", STAGE_USERSPACE},
        {"Mounted /boot", STAGE_USERSPACE},
        // Short hardware names are words: not inside longer ones, but before digits and "_".
        {"the method", STAGE_UNKNOWN},
        {"some data", STAGE_UNKNOWN},
        {"libata version 3.00 loaded.", STAGE_UNKNOWN},
        {"ata1: SATA max UDMA/133", STAGE_HARDWARE_INIT},
        {"ata_piix 0000:00:01.1: version 2.13", STAGE_HARDWARE_INIT},
        {"eth0: link up", STAGE_HARDWARE_INIT},
        {"PCI: Using configuration type 1", STAGE_HARDWARE_INIT},
        {"  Booting `Tarnwick live test system'", STAGE_BOOTLOADER},
        {"[    0.1] Booting paravirtualized kernel", STAGE_UNKNOWN},
        // A line telling what the boot failed on is an error line.
        {"Cannot find the live medium", STAGE_ERROR},
        {"[    1.2] VFS: Unable to mount root fs on unknown-block(0,0)", STAGE_ERROR},
        {"[drm] Initialized virtio_gpu 0.1.0", STAGE_HARDWARE_INIT},
        {"input: AT Translated Set 2 keyboard", STAGE_HARDWARE_INIT},
        // The kernel hands over to user space.
        {"Run /init as init process", STAGE_USERSPACE},
        {"[    0.9] Run /sbin/init as init process", STAGE_USERSPACE},
        {"SeaBIOS (version 1.16.2-debian-1.16.2-1)", STAGE_FIRMWARE},
        {"kernel PANIC", STAGE_UNKNOWN},
        {"", STAGE_UNKNOWN},
    };
    for (const line_case &c : cases)
        EXPECT_EQ(serial_classify_line(c.line), c.stage) << c.line;
}

// Shell prompts as shells write them, and lines that only look a little like one.
TEST(SerialClassify, ShellPromptsOnceTheKernelStarted)
{
    struct prompt_case {
        const char *line;
        bool prompt;
    };
    const prompt_case cases[] = {
        {"/ # ", true},
        {"~ # ", true},
        {"$ ", true},
        {"# ", true},
        {"root@host:~# ", true},
        {"user@debian:~/src$ ", true},
        {"[root@fedora ~]# ", true},
        {"bash-5.2# ", true},
        {"\x1b[?2004hroot@host:~# ", true},               // bash's bracketed paste mode
        {"\x1b]0;root@host: ~\aroot@host:~# ", true},     // a terminal title
        {"/ # [   12.345678] random: crng init done", true}, // the kernel wrote on after it
        {"/ # \x1b[6n", true},                             // busybox asks where the cursor is
        {"/ # \x1b[6n[    1.835727] tsc: Refined TSC clocksource calibration", true},
        {"garbage\r/ # ", true},                          // the line was drawn again
        {"/ #", false},                                    // a prompt ends in a blank
        {"######## ", false},
        {"Total cost: 5 $ ", false},
        {"Please wait. # ", false},
        {"[    1.234567] foo # ", false},
        {"/ # ls", false},
        {"a prompt with far too many words before its sign # ", false},
        {"", false},
    };
    for (const prompt_case &c : cases) {
        size_t len = strlen(c.line);
        EXPECT_EQ(serial_is_shell_prompt(c.line, len), c.prompt) << c.line;
        // Only once the kernel has started: a boot loader or firmware offers none.
        EXPECT_EQ(serial_stage_in_boot(STAGE_UNKNOWN, c.line, len, true, nullptr) == STAGE_SHELL, c.prompt) << c.line;
        EXPECT_EQ(serial_stage_in_boot(STAGE_UNKNOWN, c.line, len, false, nullptr), STAGE_UNKNOWN) << c.line;
    }
    // A prompt of one's own counts wherever it comes; an error line stays one.
    EXPECT_EQ(serial_stage_in_boot(STAGE_UNKNOWN, "appliance ready>  ", 18, false, "ready> "), STAGE_SHELL);
    EXPECT_EQ(serial_stage_in_boot(STAGE_UNKNOWN, "appliance ready> x", 18, false, "ready> "), STAGE_UNKNOWN);
    EXPECT_EQ(serial_stage_in_boot(STAGE_ERROR, "Oops: / # ", 10, true, nullptr), STAGE_ERROR);

    // In a log: the prompt's stage, and the last line waiting without a line end.
    parsed_serial p;
    parse_log("$ \n[    0.0] Linux version 6.1\n[    0.9] Run /init as init process\n/ # ", &p);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.s->stage_lines[STAGE_SHELL], 1u);
    EXPECT_EQ(p.s->final_stage, STAGE_SHELL);
    EXPECT_TRUE(p.s->init.initramfs);
    EXPECT_FALSE(p.s->init.root_switched);
}

// The kernel's panic when its init ends, in plain words: which init, and how it ended.
TEST(SerialClassify, InitEndInPlainWords)
{
    struct init_case {
        const char *line;
        bool switched;
        const char *words;
        const char *domain;
    };
    const init_case cases[] = {
        {"Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000100", false,
         "the initramfs's /init exited with status 1", "initramfs"},
        {"Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000", true,
         "the system's init exited with status 0", "userspace"},
        {"Kernel panic - not syncing: Attempted to kill init! exitcode=0x0000000b", true,
         "the system's init was killed by signal 11 (Segmentation fault)", "userspace"},
        {"Kernel panic - not syncing: Attempted to kill init!", false, "the initramfs's /init ended", "initramfs"},
    };
    for (const init_case &c : cases) {
        serial_init init = {true, !c.switched, c.switched};
        char words[128] = "";
        EXPECT_TRUE(serial_init_exit_words(c.line, init, words, sizeof(words))) << c.line;
        EXPECT_STREQ(words, c.words) << c.line;
        EXPECT_STREQ(serial_failure_domain(c.line, init), c.domain) << c.line;
    }
    serial_init init = {};
    char words[64];
    EXPECT_FALSE(serial_init_exit_words("Kernel panic - not syncing: VFS: Unable to mount root fs", init, words, 64));
    EXPECT_STREQ(serial_failure_domain("Kernel panic - not syncing: Fatal exception", init), "kernel");
}

TEST(SerialSummary, EmptyLogsAndLineEnds)
{
    // Blank lines, with or without a carriage return, are not counted, so all three logs must look
    // like an empty one.
    for (const char *log : {"", "\n\n\r\n\n", "\r\n"}) {
        parsed_serial p;
        parse_log(log, &p);
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(p.s->total_lines, 0u);
        EXPECT_EQ(p.s->final_stage, STAGE_UNKNOWN);
        EXPECT_EQ(p.s->boot_duration_ms, 0u);
        // With a duration of 0 and no errors the text view leaves out both the duration line and
        // the error section.
        EXPECT_EQ(view(p.s.get(), serial_print_text),
                  "=== Serial Console Summary ===\nTotal lines:      0\nFinal boot stage: unknown\n"
                  "\nLines per stage:\n");
    }

    // CR LF ends, a lone CR kept inside a line, a NUL hiding the rest, a last line without LF.
    std::string log = std::string("Oops: first\r\n\r\nOops: mid\rdle\r\nhidden\0 Kernel panic\n", 51) +
                      "Oops: last line";
    // The length 51 in the log above is needed because a string built from a plain literal would
    // end at the NUL. It covers 13 + 2 + 15 + 21 bytes, line ends included.
    parsed_serial p;
    parse_log(log, &p);
    ASSERT_EQ(p.rc, 0);
    std::vector<std::string> texts(p.s->error_lines, p.s->error_lines + p.s->error_count);
    EXPECT_EQ(texts, (std::vector<std::string>{"Oops: first", "Oops: mid\rdle", "Oops: last line"}));
    // The four are the three error lines and "hidden", which is the one unknown line; the blank
    // line is left out. Had the text behind the NUL counted, there would be a fourth error.
    EXPECT_EQ(p.s->total_lines, 4u);
    EXPECT_EQ(p.s->stage_lines[STAGE_UNKNOWN], 1u);

    // Left uninitialised on purpose of the calls below: each of them fails before there is a list,
    // so s is not freed either.
    serial_summary s;
    EXPECT_EQ(serial_parse_file("/nonexistent/serial.log", &s), -1);
    EXPECT_EQ(serial_parse_file(nullptr, &s), -1);
    EXPECT_EQ(serial_parse_file("/dev/null", nullptr), -1);
    serial_free_summary(nullptr);
}

TEST(SerialSummary, FinalStageAndErrorSlots)
{
    std::string log = "Linux version 6.1\nWelcome\nBdsDxe\nGRUB\n";
    parsed_serial login;
    parse_log(log, &login);
    // The final stage is the furthest one reached, not that of the last line: "Welcome" counts as
    // login, and the firmware and boot loader lines after it do not pull the result back.
    EXPECT_EQ(login.s->final_stage, STAGE_LOGIN);

    std::string panics = "debian login:\n";
    for (int i = 0; i < 10; i++)
        panics += "Kernel panic number " + std::to_string(i) + "\n";
    panics += "Kernel panic " + std::string(400, 'p') + "\nReached target\n";
    parsed_serial p;
    parse_log(panics, &p);
    ASSERT_EQ(p.rc, 0);
    // Ten numbered panics and the long one make 11 error lines. The stage counter takes them all,
    // while the slots keep the first eight, so the last slot holds number 7 and later errors
    // overwrite nothing.
    EXPECT_EQ(p.s->error_count, 8);
    EXPECT_EQ(p.s->stage_lines[STAGE_ERROR], 11u);
    // The "Reached target" line comes last, yet an error outranks a completed boot.
    EXPECT_EQ(p.s->final_stage, STAGE_ERROR);
    EXPECT_STREQ(p.s->error_lines[7], "Kernel panic number 7");

    std::string long_error = "Oops: " + std::string(400, 'x') + "\n";
    parsed_serial cut;
    parse_log(long_error, &cut);
    // The line is 406 characters long, of which 255 are kept.
    EXPECT_EQ(std::string(cut.s->error_lines[0]), long_error.substr(0, 255));
}

TEST(SerialSummary, BootDurationFromTimestamps)
{
    struct duration_case {
        const char *what;
        std::string log;
        uint64_t ms;
    };
    // The duration is the last stamp minus the first in milliseconds, and 0 where that makes no
    // sense. In the third row 2.5 - 1.0 gives 1500, although 9.0 was seen in between. In the
    // fourth, 1.0 - 5.0 must give 0 and not wrap around in the unsigned result. In the fifth,
    // taking 4.0 as a stamp would make it the first one and turn the expected 1000 into 0. A
    // negative first stamp gives way to the next, hence 1.5 - 1.0 = 500, but after a NaN the
    // result stays 0.
    const duration_case cases[] = {
        {"first and last kernel stamp",
         "[    0.000000] Linux version 6.1\nno stamp\n[    3.250000] Run /init as init process\n", 3250},
        {"blank after the number", "[    1.000000] a\n[12.5 ] x\n", 0},
        {"last stamp, not the largest", "[1.0] a\n[9.0] b\n[2.5] c\n", 1500},
        {"restarted stamps", "[5.0] a\n[1.0] b\n", 0},
        {"only the first bracket counts", "x [y] [4.0]\n[1.0] a\n[2.0] b\n", 1000},
        {"stamp too large for the counter", "[0] a\n[1e300] b\n", 0},
        {"infinite stamp", "[0] a\n[inf] b\n", 0},
        {"not a number", "[nan] a\n[1.0] b\n[2.0] c\n", 0},
        {"negative first stamp is replaced", "[-3.0] a\n[1.0] b\n[1.5] c\n", 500},
    };
    for (const duration_case &c : cases) {
        parsed_serial p;
        parse_log(c.log, &p);
        ASSERT_EQ(p.rc, 0) << c.what;
        EXPECT_EQ(p.s->boot_duration_ms, c.ms) << c.what;
    }
}

TEST(SerialSummary, LinesLongerThanTheBuffer)
{
    // Such lines are read in pieces of the buffer's size: whatever the rules look for must be
    // found across the cuts, and nothing after a NUL byte may count.
    const size_t B = SERIAL_LINE_BUFFER;
    // Builds a line of len fill bytes and lays the parts over it at the given offsets. A part that
    // fits leaves the length alone; one that runs past the end makes the line longer, as in the
    // last case, where "Login" at B - 2 turns B + 1 bytes into B + 3.
    auto line = [](size_t len, char fill, std::initializer_list<std::pair<size_t, std::string>> parts) {
        std::string l(len, fill);
        for (const auto &p : parts)
            l.replace(p.first, p.second.size(), p.second);
        return l;
    };
    struct long_case {
        const char *what;
        std::string log;
        boot_stage stage;         // of the long line, the log's only line without a time stamp
        const char *resolution;
        uint64_t duration_ms;
    };
    // Offsets are given relative to B so that the cases follow the buffer if its size changes.
    // "Kernel panic" at B - 5, for example, has five bytes before offset B and seven from there
    // on, so neither side holds the whole keyword. The stamp case expects 3.5 - 1.0 = 2500 ms from
    // a bracket that lies beyond the first B bytes.
    const long_case cases[] = {
        {"keyword across the first cut", line(B + 100, 'a', {{B - 5, "Kernel panic"}}) + "\n", STAGE_ERROR, "", 0},
        {"keyword across the third cut", line(3 * B + 7, 'a', {{3 * B - 60, "Reached target"}}), STAGE_COMPLETE, "", 0},
        {"NUL hides a later keyword", line(B + 100, 'a', {{10, std::string(1, '\0')}, {B + 50, "Kernel panic"}}) + "\n",
         STAGE_UNKNOWN, "", 0},
        {"resolution across the cut", line(2 * B, 'a', {{B - 4, " 1024x768 "}}) + "\r\n", STAGE_UNKNOWN, "1024x768", 0},
        {"digit run too long across the cut", line(B + 10, '7', {{B + 10 - 4, "x768"}}) + "\n", STAGE_UNKNOWN, "", 0},
        {"time stamp far into the line",
         "[1.0] x\n" + line(B + 300, 'b', {{B + 3, "[   3.5] Linux version"}}) + "\n", STAGE_KERNEL_INIT, "", 2500},
        {"number longer than a time stamp", "[1.0] x\n[" + std::string(B + 5, '7') + "]\n", STAGE_UNKNOWN, "", 0},
        {"line end with carriage return", line(B + 1, 'a', {{B - 2, "Login"}}) + "\r\n", STAGE_LOGIN, "", 0},
    };
    for (const long_case &c : cases) {
        parsed_serial p;
        parse_log(c.log, &p);
        ASSERT_EQ(p.rc, 0) << c.what;
        // rfind with position 0 tests for a prefix. Logs that begin with the short "[1.0] x" line
        // have one line more, and that line is of unknown stage. So the overlong number expects
        // two lines, both unknown, while the "Linux version" case expects two lines with one of
        // them in kernel_init.
        size_t stamped = c.log.rfind("[1.0] x\n", 0) == 0 ? 1 : 0;
        EXPECT_EQ(p.s->total_lines, 1 + stamped) << c.what;
        EXPECT_EQ(p.s->stage_lines[c.stage], 1 + (c.stage == STAGE_UNKNOWN ? stamped : 0)) << c.what;
        EXPECT_STREQ(p.s->graphics.resolution, c.resolution) << c.what;
        EXPECT_EQ(p.s->boot_duration_ms, c.duration_ms) << c.what;
        if (c.stage == STAGE_ERROR) {
            // The stored text is the start of the line and not the part around the keyword, which
            // lies too far in to be kept.
            EXPECT_EQ(std::string(p.s->error_lines[0]), std::string(255, 'a')) << c.what;
        }
    }
}

TEST(SerialViews, TextAndStageViews)
{
    std::string log =
        "[    0.000000] Linux version 6.1.0\n"
        "[    0.400000] pci 0000:00:01.0\n"
        "[    1.234567] Oops: 0002 [#1] SMP\n"
        "random noise\n"
        "[    2.500000] Kernel panic - not syncing: Fatal exception\n";
    parsed_serial p;
    parse_log(log, &p);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(view(p.s.get(), serial_print_text),
              "=== Serial Console Summary ===\n"
              "Total lines:      5\n"
              "Final boot stage: error\n"
              "Boot duration:    2500 ms\n"
              "\nLines per stage:\n"
              "  unknown              1\n"
              "  kernel_init          1\n"
              "  hardware_init        1\n"
              "  error                2\n"
              "\nErrors (2):\n"
              "  [    1.234567] Oops: 0002 [#1] SMP\n"
              "  [    2.500000] Kernel panic - not syncing: Fatal exception\n");
    EXPECT_EQ(view(p.s.get(), serial_print_stages),
              "=== Boot Stages ===\n\n"
              "Final stage: error\n\n"
              "Lines per stage:\n"
              "  unknown                  1  <--\n"
              "  firmware                 0\n"
              "  bootloader               0\n"
              "  kernel_init              1  <--\n"
              "  hardware_init            1  <--\n"
              "  userspace                0\n"
              "  login                    0\n"
                                              "  shell                    0\n"
              "  complete                 0\n"
              "  error                    2  <--\n"
              "\nBoot duration: 2500 ms (2.50 s)\n"
              "\nErrors (2):\n"
              "  [    1.234567] Oops: 0002 [#1] SMP\n"
              "  [    2.500000] Kernel panic - not syncing: Fatal exception\n");
    serial_free_summary(p.s.get());
    EXPECT_EQ(p.s->lines, nullptr);
    EXPECT_EQ(p.s->total_lines, 0u);
    EXPECT_EQ(p.s->stage_lines[STAGE_ERROR], 2u);   // the fixed part outlives the list
    p.rc = -1;
}

TEST(SerialRealBoot, RecordedKernelBoot)
{
    // The serial console of Debian's kernel booting a busybox initramfs under QEMU.
    parsed_serial p;
    // ANALYZER_FIXTURES has to be a string literal, because it is joined to the file name at
    // compile time.
    p.rc = serial_parse_file(ANALYZER_FIXTURES "/serial_boot.log", p.s.get());
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.s->total_lines, 336u);
    EXPECT_EQ(p.s->final_stage, STAGE_COMPLETE);
    EXPECT_EQ(p.s->stage_lines[STAGE_KERNEL_INIT], 1u);
    EXPECT_EQ(p.s->stage_lines[STAGE_LOGIN], 2u);
    EXPECT_EQ(p.s->stage_lines[STAGE_COMPLETE], 1u);
    // An ordinary boot log must not set off any of the error keywords. The exact counts in this
    // test tie the rules to the recording, so a changed rule that moves even one line between
    // these stages shows up here.
    EXPECT_EQ(p.s->stage_lines[STAGE_ERROR], 0u);
    EXPECT_EQ(p.s->boot_duration_ms, 2074u);
    EXPECT_EQ(p.s->graphics.drm_seen, 0);
    EXPECT_STREQ(p.s->graphics.drivers, "");   // "ast" only inside "last" and "fast": no driver
    EXPECT_STREQ(p.s->graphics.resolution, "");
}

} // namespace
