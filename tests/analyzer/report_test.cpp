// Report inputs and verdict: env.txt reading, the boot verdict, graphics findings, JSON escaping.
#include "analyzer_test_util.h"
#include "report.h"

#include <memory>

namespace {

using analyzer_test::escaped;

// Runs the env.txt reader on bytes in memory and returns just the entries it filled.
std::vector<env_entry> read_env(const std::string &bytes)
{
    // The cast is harmless because the stream is opened for reading only.
    FILE *f = fmemopen(const_cast<char *>(bytes.data()), bytes.size(), "r");
    // The reader gets a bare pointer without a size, so the array must have room for
    // ENV_MAX_ENTRIES.
    std::vector<env_entry> entries(ENV_MAX_ENTRIES);
    int n = f ? report_read_env(f, entries.data()) : 0;
    if (f)
        fclose(f);
    // Cuts the array to the count returned, so size() in the tests is the number of entries read.
    // If the stream could not be opened, the list is empty.
    entries.resize(static_cast<size_t>(n));
    return entries;
}

// The verdict for a console log given as text.
struct verdict {
    // The parentheses zero the summary before the parser sees it.
    std::unique_ptr<serial_summary> s{new serial_summary()};
    boot_analysis a;
    // Parses the log and derives the analysis in one step, so a test reads the result from a. The
    // check is an EXPECT because GoogleTest's ASSERT macros return from the function and cannot be
    // used in a constructor.
    explicit verdict(const std::string &log)
    {
        FILE *f = fmemopen(const_cast<char *>(log.data()), log.size(), "r");
        EXPECT_EQ(serial_parse_stream(f, s.get()), 0);
        fclose(f);
        report_derive_analysis(s.get(), true, &a);
    }
    // Runs before the unique_ptr deletes the summary, so the parser's data is released while the
    // struct still exists.
    ~verdict() { serial_free_summary(s.get()); }
};

TEST(JsonEscape, ControlBytesQuotesAndUtf8)
{
    struct escape_case {
        const char *what;
        std::string in;
        std::string out;
    };
    const escape_case cases[] = {
        {"plain", "abc", "\"abc\""},
        {"empty", "", "\"\""},
        {"tab and 0x01", "a\tb\x01", "\"a\\tb\\u0001\""},
        {"line ends", "\r\n", "\"\\r\\n\""},
        {"quote and backslash", "say \"C:\\\"", "\"say \\\"C:\\\\\\\"\""},
        {"0x1F and 0x7F", "\x1f\x7f", "\"\\u001f\x7f\""},
        {"two-byte UTF-8", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"three-byte UTF-8", "\xE2\x86\x92", "\"\xE2\x86\x92\""},
        {"four-byte UTF-8", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        {"code page 437 shades", "\xB0\xB1\xB2", "\"\\u00b0\\u00b1\\u00b2\""},
        {"code page 437 box, its last two bytes valid UTF-8", "\xC9\xCD\xBB", "\"\\u00c9\xCD\xBB\""},
        {"lone continuation", "\x80", "\"\\u0080\""},
        {"0xFF", "\xFF", "\"\\u00ff\""},
        {"overlong slash", "\xC0\xAF", "\"\\u00c0\\u00af\""},
        {"surrogate", "\xED\xA0\x80", "\"\\u00ed\\u00a0\\u0080\""},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},
        {"cut sequence then ASCII", "\xE2\x86Z", "\"\\u00e2\\u0086Z\""},
        {"cut sequence at the end", "x\xF0\x9F", "\"x\\u00f0\\u009f\""},
    };
    for (const escape_case &c : cases)
        EXPECT_EQ(escaped(c.in), c.out) << c.what;
}

TEST(EnvReader, KeysValuesAndLimits)
{
    // Two of the six lines are dropped: the one without a colon and the one with an empty key. The
    // first colon splits, so the URL keeps its others. Blanks before the value go, but those
    // before the colon stay in the key, and after the line end is stripped the last value keeps
    // its trailing space.
    std::vector<env_entry> e = read_env("HOST_CPU:   Intel\nKVM : yes\nno colon here\n:empty key\n"
                                        "URL: http://x:8080/\r\n\tTABBED:\t\t v \r\r\n");
    ASSERT_EQ(e.size(), 4u);
    EXPECT_STREQ(e[0].key, "HOST_CPU");
    EXPECT_STREQ(e[0].value, "Intel");
    EXPECT_STREQ(e[1].key, "KVM ");
    EXPECT_STREQ(e[1].value, "yes");
    EXPECT_STREQ(e[2].key, "URL");
    EXPECT_STREQ(e[2].value, "http://x:8080/");
    EXPECT_STREQ(e[3].key, "\tTABBED");
    EXPECT_STREQ(e[3].value, "v ");

    // Keys are cut to 127 characters, values to 511; a line longer than 703 characters goes on as
    // a line of its own.
    std::string long_line = std::string(200, 'k') + ":" + std::string(600, 'v') + "tail:end\n";
    // The first 703 characters are 200 k, the colon and 502 v, so the value stays below its own
    // limit of 511. The remaining 98 v and "tail:end" are read as a second line with a colon of
    // its own.
    e = read_env(long_line);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(std::string(e[0].key), std::string(127, 'k'));
    EXPECT_EQ(std::string(e[0].value), std::string(502, 'v'));
    EXPECT_EQ(std::string(e[1].key), std::string(98, 'v') + "tail");
    EXPECT_STREQ(e[1].value, "end");

    std::string many;
    for (int i = 0; i < 1000; i++)
        many += "KEY" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    e = read_env(many);
    // The first 64 entries stay, KEY0 to KEY63, and later lines are dropped rather than replacing
    // them or running past the array.
    ASSERT_EQ(e.size(), 64u);
    EXPECT_STREQ(e[63].key, "KEY63");
}

TEST(BootVerdict, RulesInOrder)
{
    struct verdict_case {
        const char *what;
        std::string log;
        const char *result;
        const char *domain;
        int login;
        int panics;
    };
    const std::string login = "Linux version 6.1\nWelcome to Debian\ndebian login:\n";
    const char stick_console[] =
        "\x1b[5;3H*/broken.iso  (30 MiB, live)\x1b[m `c' for a GRUB command line.\x1b[?25h\x1b[H\x1b[J"
        "[    0.000000] Linux version 6.1.0-59-amd64 (debian-kernel@lists.debian.org)\r\n"
        "[    0.412345] pci 0000:00:01.1: [8086:7010] type 00 class 0x010180\r\n"
        "[    0.523456] ata2: PATA max MWDMA2 cmd 0x170 ctl 0x376 bmdma 0xc048 irq 15\r\n"
        "[    2.555750] Run /init as init process\r\n"
        "[    2.708904] Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000100\r\n"
        "[    2.734803] Call Trace:\r\n";
    std::string ninth_panic = "GRUB loading\n";
    for (int i = 0; i < 8; i++)
        ninth_panic += "BUG: soft lockup\n";
    ninth_panic += "Kernel panic - not syncing\n";
    const verdict_case cases[] = {
        {"empty log", "", "incomplete", "unknown", 0, 0},
        {"clean login", login, "success", "none", 1, 0},
        {"login with an oops", login + "Oops: 0000\n", "success_with_warnings", "none", 1, 0},
        // The kernel's own panic line names the kernel, whatever stage the console reached.
        {"login then panic", login + "Kernel panic - not syncing\n", "failure", "kernel", 1, 1},
        {"login then other panic words", login + "kernel panic\n", "failure", "unknown", 1, 1},
        {"boot loader and BUG", "BdsDxe\nGRUB\nBUG: bad\n", "failure", "bootloader", 0, 0},
        {"firmware and kernel only", "UEFI v2.70\nLinux version 6.1\n", "incomplete", "kernel", 0, 0},
        {"panic in user space", "Started x\nKernel panic - not syncing\n", "failure", "kernel", 0, 1},
        {"BUG in user space", "Started x\nBUG: bad\n", "failure", "userspace", 0, 0},
        // A Tarnwick stick's console: GRUB's last screen and the kernel's banner on one line (no
        // line feed between them), hardware lines, then the panic of an init that found no live
        // medium (its own words went to the screen only) and the panic's call trace.
        // The kernel stops when its init ends: the initramfs's /init is what failed.
        {"panic after the hardware lines", stick_console, "failure", "initramfs", 0, 1},
        // The menu's live add-on runs in the initramfs first (rdinit=), then starts its /init.
        {"init of an ISO booted by the live add-on ended",
         "Linux version 6.1\nRun /tarnwick/init as init process\nTarnwick: /a.iso (1 piece) is /dev/loop0\n"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000100\n", "failure", "initramfs", 0, 1},
        {"system's init ended after the root was switched",
         "Linux version 6.1\nRun /init as init process\nSwitching root.\n"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000b00\n", "failure", "userspace", 0, 1},
        // A shell on the console once the kernel started: the system is up.
        {"busybox shell", "Linux version 6.1\nRun /init as init process\n/bin/sh: can't access tty\n/ # ", "success",
         "none", 0, 0},
        {"root shell of a system", "Linux version 6.1\nStarted Journal Service.\nroot@host:~# ", "success", "none", 0, 0},
        {"shell with an oops", "Linux version 6.1\nOops: 0000\n$ ", "success_with_warnings", "none", 0, 0},
        {"prompt signs before any kernel", "GRUB\n$ \n# \n", "incomplete", "bootloader", 0, 0},
        // No error: the last stage reached, and the kernel's hardware lines name no hardware fault.
        {"stopped in user space", "Linux version 6.1\nusb 1-1: new device\nRun /init as init process\n", "incomplete",
         "userspace", 0, 0},
        {"stopped among hardware lines", "Linux version 6.1\nusb 1-1: new device\n", "incomplete", "kernel", 0, 0},
        {"hardware stop", "Linux version\nusb 1-1: new device\nCall Trace:\n", "failure", "hardware", 0, 0},
        {"only complete", "Reached target\n", "success", "none", 1, 0},
        {"ninth error line is a panic", ninth_panic, "failure", "bootloader", 0, 0},
        {"panic without Kernel word", "not syncing. Panic\n", "failure", "unknown", 0, 1},
    };
    for (const verdict_case &c : cases) {
        verdict v(c.log);
        EXPECT_STREQ(v.a.boot_result, c.result) << c.what;
        EXPECT_STREQ(v.a.failure_domain, c.domain) << c.what;
        EXPECT_EQ(v.a.reached_login, c.login) << c.what;
        EXPECT_EQ(v.a.kernel_panic_count, c.panics) << c.what;
    }

    boot_analysis none;
    report_derive_analysis(nullptr, false, &none);
    EXPECT_STREQ(none.boot_result, "no_serial");
    EXPECT_STREQ(none.failure_domain, "unknown");
    EXPECT_EQ(none.drm_seen, 0);
    EXPECT_STREQ(none.drivers, "");
}

TEST(BootVerdict, GraphicsDriversAndResolution)
{
    // drm is the expected drm_seen, which is separate from drivers: "i915: x" names a driver but
    // leaves it 0, while "fb: switching" sets it and names none.
    struct graphics_case {
        const char *what;
        std::string log;
        int drm;
        const char *drivers;
        const char *resolution;
    };
    // Drivers are listed by the line that first names them, and within one line in the order of
    // the analyzer's table. The resolution is the first acceptable pair: 1024x768 stays although
    // 1280x800 follows. A number with too many digits is rejected whole, so 12345x678 does not
    // yield 2345x678, and in 12x1920x1080 the search moves on to 1920x1080.
    const graphics_case cases[] = {
        {"virtio gpu",
         "[drm] Initialized virtio_gpu 0.1.0\nfb0: virtio_gpudrmfb frame buffer device 1280x800\n",
         1, "virtio_gpu", "1280x800"},
        {"simpledrm first",
         "simpledrm: 1024x768 framebuffer\n[drm] Initialized virtio_gpu 0.1.0\n"
         "fb0: virtio_gpudrmfb frame buffer device 1280x800\n",
         1, "simpledrm,virtio_gpu", "1024x768"},
        // Driver names are words: not inside "Last", "Fast" or "Master".
        {"ast inside words", "Last login: Mon\nata1: Fast Master\n", 0, "", ""},
        {"ast as a word", "ast 0000:00:02.0: [drm] Using P2A bridge\n", 1, "ast", ""},
        {"names before digits and punctuation", "i915: x\n(nouveau)\n", 0, "i915,nouveau", ""},
        {"five digit width", "12345x678\n", 0, "", ""},
        {"upper-case X", "mode 800X600 set\n", 0, "", "800x600"},
        {"five digit height", "1920x10800 then 640x480\n", 0, "", "640x480"},
        {"digit run before", "a12x1920x1080\n", 0, "", "1920x1080"},
        {"markers", "fb: switching\n", 1, "", ""},
        {"kms helper", "drm_kms_helper: x\n", 1, "", ""},
        {"each driver once", "i915 i915 amdgpu\ni915 radeon\n", 0, "i915,amdgpu,radeon", ""},
        {"table order within a line", "nouveau cirrus i915\n", 0, "i915,nouveau,cirrus", ""},
    };
    for (const graphics_case &c : cases) {
        verdict v(c.log);
        EXPECT_EQ(v.a.drm_seen, c.drm) << c.what;
        EXPECT_STREQ(v.a.drivers, c.drivers) << c.what;
        // The result is written with a small x even when the log has 800X600.
        EXPECT_STREQ(v.a.resolution, c.resolution) << c.what;
    }
}

} // namespace
