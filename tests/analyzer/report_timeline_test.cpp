// The reports' account of a boot in time: stage times, the first error, the sentence, the marks
// of timeline.svg and the page report.html, from a console alone (kernel time stamps) and from a
// recording with serial.times and the recorder's events.txt.
#include "analyzer_test_util.h"
#include "boot_timeline.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

using analyzer_test::read_text;

bool write_file(const std::string &path, const std::string &text)
{
    return tarn_test::write_file(path, text.data(), text.size());
}

void expect_valid_json(const std::string &path)
{
    std::string why;
    EXPECT_TRUE(analyzer_test::json_parses(path, &why)) << path << "\n" << why;
}

std::string meta(const std::string &dir, const std::string &key)
{
    std::string text = "\n" + read_text(dir + "/analysis.meta");
    size_t pos = text.find("\n" + key + "=");
    if (pos == std::string::npos)
        return "(missing)";
    pos += key.size() + 2;
    return text.substr(pos, text.find('\n', pos) - pos);
}

// The broken live ISO booted as a CD: the init finds no live medium and exits, the kernel panics.
const char broken_console[] =
    "SeaBIOS (version 1.16.2-debian-1.16.2-1)\r\n"
    "Welcome to GRUB!\r\n"
    "[    0.000000] Linux version 6.1.0-59-amd64 (debian-kernel@lists.debian.org)\r\n"
    "[    0.412345] pci 0000:00:01.1: [8086:7010] type 00 class 0x010180\r\n"
    "[    0.523456] ata2: PATA max MWDMA2 cmd 0x170 ctl 0x376 bmdma 0xc048 irq 15\r\n"
    "[    1.900000] Run /init as init process\r\n"
    "Cannot find the live medium\r\n"
    "[    2.412000] Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000100\r\n"
    "[    2.413000] CPU: 0 PID: 1 Comm: init Not tainted 6.1.0-59-amd64 #1  Debian 6.1.158-1\r\n"
    "[    2.414000] Call Trace:\r\n"
    "[    2.420000] ---[ end Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000100 ]---\r\n";

const char broken_times[] = "900\n2500\n4000\n4400\n4500\n6100\n7300\n7400\n7400\n7400\n7500\n";

// The same ISO from a Tarnwick stick, whose menu passes the serial console first and the screen
// last: GRUB's last screen and the kernel's banner share a line, and the init's words reach only
// the screen.
const char stick_console[] =
    "\x1b[5;3H*/broken.iso  (30 MiB, live)\x1b[m `c' for a GRUB command line.\x1b[?25h\x1b[H\x1b[J"
    "[    0.000000] Linux version 6.1.0-59-amd64 (debian-kernel@lists.debian.org)\r\n"
    "[    0.412345] pci 0000:00:01.1: [8086:7010] type 00 class 0x010180\r\n"
    "[    2.555750] Run /init as init process\r\n"
    "[    2.708904] Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000100\r\n"
    "[    2.734803] Call Trace:\r\n"
    "[    2.757220]  </TASK>\r\n";

TEST(ReportTimeline, SentenceStageTimesAndFirstErrorOfEachCase)
{
    struct timeline_case {
        const char *what;
        std::string serial;
        std::string times;      // serial.times, "" for none
        std::string events;     // events.txt, "" for none
        const char *result, *domain, *panics, *explanation, *first_error_ms, *time_base;
        const char *txt_line = nullptr;   // report.txt's line of the first error on two clocks, or null
    };
    const timeline_case cases[] = {
        {"broken ISO by kernel time", broken_console, "", "", "failure", "kernel", "1",
         "'The kernel started but could not find its root file system (Cannot find the live medium) after 1.9 s'",
         "1900", "kernel"},
        // The recorder's clock: the line arrived 7.3 s after QEMU started, but the sentence tells
        // how long the kernel ran, by the last kernel time stamp before the line.
        {"broken ISO by arrival", broken_console, broken_times, "7600 GUEST_PANICKED action=pause\n7700 end kernel panic\n",
         "failure", "kernel", "1",
         "'The kernel started but could not find its root file system (Cannot find the live medium) after 1.9 s'",
         "7300", "recording"},
        // From a Tarnwick stick: the init's words went to the screen only; the panic carries its
        // own time stamp.
        {"panic from a stick by arrival", stick_console, "17200\n17300\n17400\n20160\n20170\n20180\n",
         // The kernel stopped because the initramfs's /init ended: that init is what failed.
         "20200 GUEST_PANICKED action=pause\n20300 end kernel panic\n", "failure", "initramfs", "1",
         "'The initramfs'\\''s /init exited with status 1, and the kernel stopped with a panic (Attempted to kill "
         "init! exitcode=0x00000100) after 2.7 s'", "20160", "recording",
         "  First error at:         20.2 s (line 4 of serial.log; 2.7 s on the kernel's clock)\n"},
        // The first error's time on the kernel's clock, when no cause or panic tells one.
        {"error by arrival", "[    0.000000] Linux version 6.1\n[    3.500000] usb 1-1: x\nBUG: bad\n", "9000\n12000\n15000\n",
         "", "failure", "hardware", "0",
         "'The boot stopped with an error in the hardware set-up stage (BUG: bad) after 3.5 s'", "15000", "recording"},
        // No kernel time stamp before the cause: the recorder's clock.
        {"cause before any kernel time", "Linux version 6.1\nCannot find the live medium\n", "4000\n6500\n", "",
         "failure", "kernel", "0",
         "'The kernel started but could not find its root file system (Cannot find the live medium) after 6.5 s'",
         "6500", "recording"},
        // Nothing on the console (a kernel that writes only to the screen): pvpanic tells.
        {"panic without console", "", "", "5200 GUEST_PANICKED action=pause\n5300 end kernel panic\n", "failure",
         "kernel", "0",
         "'The guest reported a kernel panic through its pvpanic device after 5.2 s; nothing arrived on its serial console'",
         "", "recording"},
        {"login", "[    0.000000] Linux version 6.1\r\n[    3.250000] Run /init\r\nWelcome\r\ndebian login: ", "",
         "", "success", "none", "0", "'The system started and reached a login prompt after 3.2 s'", "", "kernel"},
        {"panic without cause", "[    0.000000] Linux version 6.1\n[    0.8] x\n[    1.500000] Kernel panic - not syncing: VFS: bad\n",
         "", "", "failure", "kernel", "1", "'The kernel panicked (VFS: bad) after 1.5 s'", "1500", "kernel"},
        {"hang", "[    0.000000] Linux version 6.1\n[    4.000000] usb 1-1: new device\n", "", "60000 end time-out after 60 s\n",
         // No error: the hardware lines of the kernel's start name no hardware fault.
         "incomplete", "kernel", "0",
         "'The boot got as far as the kernel start stage and showed no error; its last console line came at 4.0 s, and the recording ended: time-out after 60 s'",
         "", "kernel"},
    };
    for (const timeline_case &c : cases) {
        tarn_test::TempDir dir;
        ASSERT_TRUE(write_file(dir.file("serial.log"), c.serial));
        if (!c.times.empty()) {
            ASSERT_TRUE(write_file(dir.file("serial.times"), c.times));
        }
        if (!c.events.empty()) {
            ASSERT_TRUE(write_file(dir.file("events.txt"), c.events));
        }
        ASSERT_EQ(report_generate(dir.path().c_str()), 0) << c.what;
        EXPECT_EQ(meta(dir.path(), "BOOT_RESULT"), c.result) << c.what;
        EXPECT_EQ(meta(dir.path(), "FAILURE_DOMAIN"), c.domain) << c.what;
        EXPECT_EQ(meta(dir.path(), "KERNEL_PANIC_COUNT"), c.panics) << c.what;
        EXPECT_EQ(meta(dir.path(), "EXPLANATION"), c.explanation) << c.what;
        EXPECT_EQ(meta(dir.path(), "FIRST_ERROR_MS"), c.first_error_ms) << c.what;
        EXPECT_EQ(meta(dir.path(), "TIME_BASE"), c.time_base) << c.what;
        if (c.txt_line) {
            EXPECT_NE(read_text(dir.file("report.txt")).find(c.txt_line), std::string::npos) << c.what;
            EXPECT_NE(read_text(dir.file("report.html")).find(" since QEMU started, 2.7 s on the kernel's clock, line 4)"),
                      std::string::npos) << c.what;
        }
        expect_valid_json(dir.file("report.json"));
        // The timeline's firmware row only when the console showed the firmware (SeaBIOS's banner,
        // OVMF's lines); no shell row without a shell.
        std::string svg = read_text(dir.file("timeline.svg"));
        bool firmware = c.serial.find("SeaBIOS") != std::string::npos || c.serial.find("BdsDxe") != std::string::npos;
        EXPECT_EQ(svg.find(">firmware</text>") != std::string::npos, firmware) << c.what;
        EXPECT_EQ(svg.find(">shell</text>"), std::string::npos) << c.what;
        EXPECT_NE(svg.find(">bootloader</text>"), std::string::npos) << c.what;
    }
}

TEST(ReportTimeline, StagesAreEnteredAndLeftOnTheRecordersClock)
{
    tarn_test::TempDir dir;
    ASSERT_TRUE(write_file(dir.file("serial.log"), broken_console));
    ASSERT_TRUE(write_file(dir.file("serial.times"), broken_times));
    ASSERT_TRUE(write_file(dir.file("events.txt"), "1000 screenshot screen-01-firmware.png firmware\n"
                                                   "bad line\n"
                                                   "7600 screenshot ../elsewhere.png error\n"
                                                   "7700 end kernel panic\n"));
    boot_timeline *t = static_cast<boot_timeline *>(calloc(1, sizeof(boot_timeline)));
    ASSERT_NE(t, nullptr);
    FILE *serial = fopen(dir.file("serial.log").c_str(), "r");
    ASSERT_NE(serial, nullptr);
    EXPECT_TRUE(timeline_read(dir.path().c_str(), serial, t));
    fclose(serial);
    EXPECT_EQ(t->base, TIME_BASE_RECORDING);
    EXPECT_EQ(t->entered_ms[STAGE_BOOTLOADER], 2500);
    EXPECT_EQ(t->left_ms[STAGE_BOOTLOADER], 4000);
    EXPECT_EQ(t->entered_ms[STAGE_KERNEL_INIT], 4000);
    EXPECT_EQ(t->left_ms[STAGE_KERNEL_INIT], 4400);
    EXPECT_EQ(t->entered_ms[STAGE_HARDWARE_INIT], 4400);
    EXPECT_EQ(t->left_ms[STAGE_HARDWARE_INIT], 6100);
    // The kernel runs /init: user space, to the end of the recording.
    EXPECT_EQ(t->entered_ms[STAGE_USERSPACE], 6100);
    EXPECT_EQ(t->left_ms[STAGE_USERSPACE], 7700);
    EXPECT_STREQ(t->first_error, "Cannot find the live medium");
    EXPECT_EQ(t->first_error_line, 7u);
    // Five lines before the error, the error and five after it (four are left).
    ASSERT_EQ(t->context_count, 10);
    EXPECT_EQ(t->context[0].number, 2u);
    EXPECT_EQ(t->context[5].number, 7u);
    // The cause and the panic are marks; the panic's call trace and the line closing its report
    // are part of the panic.
    ASSERT_EQ(t->mark_count, 2);
    EXPECT_EQ(t->marks[0].kind, MARK_CAUSE);
    EXPECT_EQ(t->marks[1].kind, MARK_PANIC);
    EXPECT_EQ(t->event_count, 3);   // the malformed line is skipped
    EXPECT_STREQ(t->last_screenshot, "screen-01-firmware.png");   // not the one with a path
    EXPECT_STREQ(t->end_reason, "kernel panic");

    // From a stick: GRUB's last screen and the kernel's banner share the first line, so both
    // stages begin there.
    ASSERT_TRUE(write_file(dir.file("serial.log"), stick_console));
    ASSERT_TRUE(write_file(dir.file("serial.times"), "17200\n17300\n17400\n20160\n20170\n20180\n"));
    ASSERT_TRUE(write_file(dir.file("events.txt"), "20300 end kernel panic\n"));
    serial = fopen(dir.file("serial.log").c_str(), "r");
    ASSERT_NE(serial, nullptr);
    EXPECT_TRUE(timeline_read(dir.path().c_str(), serial, t));
    fclose(serial);
    EXPECT_EQ(t->entered_ms[STAGE_BOOTLOADER], 17200);
    EXPECT_EQ(t->left_ms[STAGE_BOOTLOADER], 17200);
    EXPECT_EQ(t->entered_ms[STAGE_KERNEL_INIT], 17200);
    EXPECT_EQ(t->left_ms[STAGE_KERNEL_INIT], 17300);
    EXPECT_EQ(t->entered_ms[STAGE_HARDWARE_INIT], 17300);
    EXPECT_EQ(t->first_error_kernel_ms, 2708);
    EXPECT_EQ(t->first_error_ms, 20160);
    free(t);
}

TEST(ReportTimeline, LogTextIsEscapedInThePictureAndThePage)
{
    tarn_test::TempDir dir;
    ASSERT_TRUE(write_file(dir.file("serial.log"),
                           "Linux version 6.1\n"
                           "[    1.000000] Kernel panic - not syncing: <script>alert(1)</script> & \"q\" 'a' \x01 \xff\n"));
    ASSERT_TRUE(write_file(dir.file("events.txt"), "10 end <b>killed</b>\n"));
    ASSERT_EQ(report_generate(dir.path().c_str()), 0);
    for (const char *name : {"timeline.svg", "report.html"}) {
        std::string text = read_text(dir.file(name));
        EXPECT_EQ(text.find("<script"), std::string::npos) << name;
        EXPECT_EQ(text.find("<b>"), std::string::npos) << name;
        EXPECT_NE(text.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;q&quot; &#39;a&#39; \xEF\xBF\xBD \xEF\xBF\xBD"),
                  std::string::npos) << name;
    }
    std::string html = read_text(dir.file("report.html"));
    // One file that asks for nothing: no scripts, no links, no sources but data: URIs.
    EXPECT_NE(html.find("default-src 'none'"), std::string::npos);
    for (const char *never : {"http:", "https:", "src=\"/", "src=\"file", "<link", "@import"})
        EXPECT_EQ(html.find(never), std::string::npos) << never;
}

TEST(ReportTimeline, LastScreenshotIsCarriedInsideThePage)
{
    tarn_test::TempDir dir;
    ASSERT_TRUE(write_file(dir.file("serial.log"), "Linux version 6.1\n"));
    // A PNG signature and a few bytes are enough for the page to carry it; the browser test
    // draws real ones.
    ASSERT_TRUE(write_file(dir.file("screen-02-kernel_init.png"), std::string("\x89PNG\r\n\x1a\n", 8) + "abc"));
    ASSERT_TRUE(write_file(dir.file("screen-03-end.png"), "not a png"));
    ASSERT_TRUE(write_file(dir.file("events.txt"), "5 screenshot screen-02-kernel_init.png kernel_init\n"));
    ASSERT_EQ(report_generate(dir.path().c_str()), 0);
    std::string html = read_text(dir.file("report.html"));
    EXPECT_NE(html.find("src=\"data:image/png;base64,iVBORw0KGgphYmM=\""), std::string::npos);
    // A file that is no PNG is not shown.
    ASSERT_TRUE(write_file(dir.file("events.txt"), "5 screenshot screen-03-end.png end\n"));
    ASSERT_EQ(report_generate(dir.path().c_str()), 0);
    html = read_text(dir.file("report.html"));
    EXPECT_EQ(html.find("data:image/png"), std::string::npos);
    EXPECT_NE(html.find("No screenshot was recorded."), std::string::npos);
}

} // namespace

namespace {

void take_line_for_test(void *walk, const serial_line_seen &line)
{
    timeline_take(static_cast<timeline_walk *>(walk), line);
}

void release_for_test(void *walk)
{
    timeline_release(static_cast<timeline_walk *>(walk));
}

void take_plain_for_test(void *walk, const char *bytes, size_t len, size_t count)
{
    timeline_take_plain(static_cast<timeline_walk *>(walk), bytes, len, count);
}

// Reads the console text into a timeline twice, from the file alone and from the serial reader's
// lines, expects both the same and leaves the second in *hooked.
void timelines_alone_and_hooked(const std::string &text, boot_timeline *hooked)
{
    tarn_test::TempDir dir;
    ASSERT_TRUE(write_file(dir.file("serial.log"), text));
    std::unique_ptr<boot_timeline> alone(new boot_timeline());
    std::unique_ptr<serial_summary> s(new serial_summary());
    FILE *serial = fopen(dir.file("serial.log").c_str(), "r");
    ASSERT_NE(serial, nullptr);
    EXPECT_TRUE(timeline_read(dir.path().c_str(), serial, alone.get()));
    rewind(serial);
    timeline_walk walk;
    EXPECT_TRUE(timeline_begin(dir.path().c_str(), hooked, &walk));
    // Lines too short for anything come in runs, as the report takes them.
    serial_line_hook hook = {take_line_for_test, release_for_test, &walk, take_plain_for_test};
    EXPECT_EQ(serial_parse_stream_with(serial, s.get(), &hook), 0);
    EXPECT_TRUE(timeline_finish(dir.path().c_str(), &walk));
    fclose(serial);
    EXPECT_EQ(memcmp(alone.get(), hooked, sizeof(boot_timeline)), 0);
}

} // namespace

// The report takes the console's lines from the serial reader; its timeline must be the one read
// from the file alone, also for lines with a carriage return, a NUL byte, or more bytes than the
// timeline classes (up to more than the serial reader's buffer).
TEST(ReportTimeline, LinesFromTheSerialReaderGiveTheSameTimeline)
{
    std::string console = broken_console;
    console += "short\r\nab\r\n\r\n\nx";
    console.push_back('\0');
    console += " Kernel panic - not syncing: hidden\r\n";
    console += "Oops: after a carriage return\r";
    console.push_back('\0');
    console += "\n";
    console += std::string(4095, 'a') + "\r\n" + std::string(4096, 'b') + " BUG: beyond the limit\n";
    console += "[    9.100000] " + std::string(5000, 'c') + "\n";
    console += "usb 1-1: " + std::string(SERIAL_LINE_BUFFER + 7, 'd') + " panic\n";
    console += "Kernel panic - not syncing: the last, unfinished";
    std::string cases[2] = {console, std::string(broken_console) + std::string(SERIAL_LINE_BUFFER * 2, 'e')};
    for (const std::string &text : cases) {
        std::unique_ptr<boot_timeline> hooked(new boot_timeline());
        timelines_alone_and_hooked(text, hooked.get());
        EXPECT_STREQ(hooked->first_error, "Cannot find the live medium");
        EXPECT_GT(hooked->context_count, 0);
    }
}

// The kernel's clock: only the form "[  SECONDS.FRACTION]" after a line's first "[" is a time,
// whichever way the serial reader takes the line (a short one or a longer one).
TEST(ReportTimeline, KernelTimeStampForms)
{
    struct stamp_case {
        const char *stamp;
        int64_t ms;   // -1: no time
    };
    const stamp_case cases[] = {
        {"[    2.345678]", 2345},
        {"[12345.678901]", 12345678},
        {"[ 1 2.345678]", -1},
        {"[     .345678]", -1},
        {"[    1.23456a]", -1},
        {"[    1.2345678]", 1234},
        {"[123456.789012]", 123456789},
        {"[2.3]", 2300},
        {"[12.34]", 12340},
        {"[0.0009]", 0},
        {"[1.0000000000000000000000009]", 1000},          // more places than a double holds exactly
        {"[123456789012.5]", 123456789012500},            // twelve digits of seconds
        {"[1234567890123.5]", -1},                        // thirteen
        {"[5]", -1},
        {"[5.]", -1},
        {"[.5]", -1},
        {"[+1.5]", -1},
        {"[-1.5]", -1},
        {"[1.5e3]", -1},
        {"[ 0x1.8]", -1},
        {"[1.2.3]", -1},
        {"[\t1.5]", -1},
        {"[    7.000001", -1},
        {"at [3.25]", 3250},
        {"[a] [3.25]", -1},
    };
    for (const stamp_case &c : cases) {
        for (const char *rest : {" Login", " Login and a longer line"}) {
            std::string line = std::string(c.stamp) + rest;
            SCOPED_TRACE(line);
            std::unique_ptr<boot_timeline> t(new boot_timeline());
            timelines_alone_and_hooked("Welcome to GRUB\n" + line + "\n", t.get());
            EXPECT_EQ(t->entered_ms[STAGE_LOGIN], c.ms);
            EXPECT_EQ(t->base, c.ms >= 0 ? TIME_BASE_KERNEL : TIME_BASE_NONE);
        }
    }
}
