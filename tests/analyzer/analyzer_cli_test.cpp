// The boot-analyzer program as scripts run it: usage, options, messages, exit statuses and the
// three report files byte for byte.
#include "analyzer_test_util.h"

using analyzer_test::quote;
using analyzer_test::read_text;
using analyzer_test::run_analyzer;
using analyzer_test::trace_writer;
using analyzer_test::write_file;

namespace {

// The expected text starts with the path in BOOT_ANALYZER, so it matches only while the program
// prints the same string it is started by. The seven blanks before the later lines are as wide as
// "Usage: ", which lines the three commands up.
std::string usage_text()
{
    std::string p = BOOT_ANALYZER;
    return "Usage: " + p + " analyze <log_dir>\n" +
           "       " + p + " trace <trace.bin> [--format json|csv|text]\n" +
           "       " + p + " serial <serial.log> [--stages]\n";
}

// json_parses runs before the message is streamed, so the reason is already filled in when it is
// printed. A failure is recorded without ending the test, and the file's text goes with it.
void expect_valid_json(const std::string &path)
{
    std::string why;
    EXPECT_TRUE(analyzer_test::json_parses(path, &why)) << path << "\n" << why << read_text(path);
}

// Checks that every line is KEY=value and that a shell can source the file.
void expect_meta_readable(const std::string &path, const std::string &expect_result)
{
    std::string meta = read_text(path);
    // An empty string has no last character, so back() on the next line needs this check first.
    ASSERT_FALSE(meta.empty());
    // The loop depends on this newline. Without it the last find would give npos, end + 1 would
    // wrap round to 0, and the scan would start over for ever.
    ASSERT_EQ(meta.back(), '\n');
    size_t start = 0;
    while (start < meta.size()) {
        size_t end = meta.find('\n', start);
        std::string line = meta.substr(start, end - start);
        // Only the first equals sign parts key and value, so a value may hold more of them, as a
        // kernel line with root=/dev/sda9 would.
        size_t eq = line.find('=');
        ASSERT_NE(eq, std::string::npos) << line;
        // The first character outside A to Z and underscore has to be the equals sign itself. For
        // BOOT_RESULT=failure both searches give 11; a digit, blank or small letter in the key
        // gives a smaller index and fails.
        EXPECT_EQ(line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_"), eq) << line;
        start = end + 1;
    }
    std::string out;
    // The path goes in as $0, outside the script text, so its characters are not read as shell
    // code. With set -e, an unquoted value with blanks stops the script, because the shell takes
    // the second word as a command; set -u does the same when BOOT_RESULT is missing. printf %s
    // adds no newline, so the output can be compared exactly.
    EXPECT_EQ(tarn_test::run("sh -c 'set -eu; . \"$0\"; printf %s \"$BOOT_RESULT\"' " + quote(path), &out), 0);
    EXPECT_EQ(out, expect_result);
}

TEST(AnalyzerCli, UsageOnMissingOrUnknownCommand)
{
    // Three kinds of bad call share one answer: no command, a command without its operand, and a
    // word that is no command. Command names are case sensitive, so "Analyze" is unknown, and
    // --help and --version get no special treatment: they also end with status 1.
    for (const char *args : {"", "trace", "serial", "analyze", "frobnicate x", "Analyze x", "--help x", "--version x"}) {
        analyzer_test::run_result r = run_analyzer(args);
        EXPECT_EQ(r.status, 1) << args;
        // Usage goes to standard error only, so a script that captures standard output gets
        // nothing it could take for a report.
        EXPECT_EQ(r.out, "") << args;
        EXPECT_EQ(r.err, usage_text()) << args;
    }
}

TEST(AnalyzerCli, TraceFormatOptions)
{
    tarn_test::TempDir tmp;
    trace_writer w;
    // One event with id 5 at time 10 is enough to tell the views apart: the csv row below must
    // read 5,blk_co_preadv,1 although the trace holds no name mapping for that id.
    w.event(5, 10);
    std::string t = tmp.file("t.bin");
    ASSERT_TRUE(write_file(t, w.bytes));
    // Here the trace path stands where the command belongs, so the run must print nothing on
    // standard output even though a valid format follows. The result is checked after the loop.
    const std::string text_view = run_analyzer(quote(t) + " --format text").out;   // not a command
    struct format_case {
        // Joined directly to the quoted path, so each non-empty value has to begin with a blank.
        const char *args;
        // Only the beginning of the output is compared, which is enough to identify the view.
        const char *starts;
    };
    // The rules these rows fix: text is the default, a missing or unknown format value falls back
    // to text without an error, the last --format wins, and surplus words before or after the
    // option are ignored. In the last row the second --format is no valid format name, so the view
    // is text again.
    const format_case cases[] = {
        {"", "=== Trace Summary ===\n"},
        {" --format", "=== Trace Summary ===\n"},
        {" --format csv --format json", "{\n  \"total_events\": 1,\n"},
        {" --format XML", "=== Trace Summary ===\n"},
        {" --format csv", "event_id,event_name,count\n5,blk_co_preadv,1\n"},
        {" --format json extra", "{\n"},
        {" extra --format text", "=== Trace Summary ===\n"},
        {" --format --format", "=== Trace Summary ===\n"},
    };
    for (const format_case &c : cases) {
        analyzer_test::run_result r = run_analyzer("trace " + quote(t) + c.args);
        EXPECT_EQ(r.status, 0) << c.args;
        // rfind with position 0 can match at index 0 only, so this is a prefix test that does not
        // search the rest of the output. Anything else gives npos.
        EXPECT_EQ(r.out.rfind(c.starts, 0), 0u) << c.args << "\n" << r.out;
        EXPECT_EQ(r.err, "") << c.args;
    }
    EXPECT_EQ(text_view, "");
    // The table looked at the first characters of the JSON only; here the complete output is
    // stored and parsed.
    ASSERT_TRUE(write_file(tmp.file("t.json"), run_analyzer("trace " + quote(t) + " --format json").out));
    expect_valid_json(tmp.file("t.json"));
}

TEST(AnalyzerCli, SerialViewOptionAndParseErrors)
{
    tarn_test::TempDir tmp;
    std::string s = tmp.file("s.log");
    ASSERT_TRUE(write_file(s, "Linux version 6.1\n"));
    // A surplus word before the option does not hide it, but the option's spelling is case
    // sensitive: with --Stages the run still succeeds and shows the default summary.
    EXPECT_EQ(run_analyzer("serial " + quote(s) + " extra --stages").out.rfind("=== Boot Stages ===\n", 0), 0u);
    EXPECT_EQ(run_analyzer("serial " + quote(s) + " --Stages").out.rfind("=== Serial Console Summary ===\n", 0), 0u);

    std::string bad = tmp.file("bad.bin");
    ASSERT_TRUE(write_file(bad, "not a trace file at all, long enough for a header"));
    analyzer_test::run_result r = run_analyzer("trace " + quote(bad));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Unlike a wrong command, an unreadable input gives one line naming the file instead of the
    // usage text. The status is 1 in both cases, so scripts can tell them apart only by the
    // message.
    EXPECT_EQ(r.err, "Error: failed to parse trace file '" + bad + "'\n");

    // A file that does not exist is reported with the same words as one that cannot be parsed, and
    // choosing another view does not change that.
    r = run_analyzer("serial " + quote(tmp.file("missing.log")) + " --stages");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: failed to parse serial log '" + tmp.file("missing.log") + "'\n");
}

TEST(AnalyzerCli, SummaryThatCannotBeWrittenFails)
{
    tarn_test::TempDir tmp;
    trace_writer w;
    // The writer was given no events, and the trace must still be accepted: the error expected
    // below is about writing, not about parsing.
    ASSERT_TRUE(write_file(tmp.file("t.bin"), w.bytes));
    ASSERT_TRUE(write_file(tmp.file("s.log"), "Linux version 6.1\n"));
    for (std::string args : {"trace " + quote(tmp.file("t.bin")), "serial " + quote(tmp.file("s.log"))}) {
        std::string out;
        // On Linux every write to /dev/full fails with ENOSPC. A short summary may sit in a stream
        // buffer until it is flushed, so the failure can show up as late as the final flush and
        // must still reach the exit status. Only the program's standard output is redirected
        // inside the braces; its message on standard error still arrives in out.
        EXPECT_EQ(tarn_test::run("{ " + quote(BOOT_ANALYZER) + " " + args + " >/dev/full; }", &out), 1) << args;
        EXPECT_EQ(out, "Error: failed to write output: No space left on device\n") << args;
    }
}

TEST(AnalyzerCli, AnalyzeWithoutInputs)
{
    tarn_test::TempDir tmp;
    analyzer_test::run_result r = run_analyzer("analyze " + quote(tmp.path()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Every file written, report.html first; each of them is there.
    EXPECT_EQ(r.out, "Report generated successfully in " + tmp.path() + "/\n"
                     "  report.html   - the report to read, in a browser (timeline, last screenshot)\n"
                     "  report.txt    - human-readable summary\n"
                     "  report.json   - machine-readable analysis\n"
                     "  analysis.meta - key=value summary for shell scripts\n"
                     "  timeline.svg  - the boot's stages on a time axis\n");
    for (const char *name : {"report.html", "report.txt", "report.json", "analysis.meta", "timeline.svg"})
        EXPECT_TRUE(analyzer_test::file_exists(tmp.file(name))) << name;
    EXPECT_EQ(read_text(tmp.file("report.json")),
              "{\n"
              "  \"environment\": {},\n"
              "  \"qemu_cmdline\": \"\",\n"
              "  \"boot_stage\": \"unknown\",\n"
              "  \"boot_duration_ms\": 0,\n"
              "  \"errors\": [],\n"
              "  \"serial_summary\": null,\n"
              "  \"trace_summary\": null,\n"
              "  \"analysis\": {\n"
              "    \"boot_result\": \"no_serial\",\n"
              "    \"failure_domain\": \"unknown\",\n"
              "    \"boot_stage_final\": \"unknown\",\n"
              "    \"stages_reached\": [],\n"
              "    \"reached_login\": false,\n"
              "    \"kernel_panic_count\": 0,\n"
              "    \"error_count\": 0,\n"
              "    \"has_serial\": false,\n"
              "    \"has_trace\": false,\n"
              "    \"boot_duration_ms\": 0,\n"
              "    \"trace_duration_ms\": 0,\n"
              "    \"graphics\": {\n"
              "      \"drm_seen\": false,\n"
              "      \"drivers\": [],\n"
              "      \"resolution\": \"\"\n"
              "    }\n"
              "  },\n"
              "  \"explanation\": \"No serial console was recorded, so nothing is known about the boot\",\n"
              "  \"time_base\": \"none\",\n"
              "  \"stage_times\": [],\n"
              "  \"first_error\": null,\n"
              "  \"guest_panicked\": false,\n"
              "  \"recorder_events\": [],\n"
              "  \"last_screenshot\": \"\",\n"
              "  \"end_reason\": \"\"\n"
              "}\n");
    // The result first, the command line last.
    EXPECT_EQ(read_text(tmp.file("report.txt")),
              "========================================\n"
              "     tarnwick Boot Analysis Report\n"
              "========================================\n\n"
              "--- Result ---\n"
              "  No serial console was recorded, so nothing is known about the boot.\n"
              "  Boot result:       no_serial\n"
              "  Failure domain:    unknown\n"
              "\n--- Stage Times ---\n"
              "  (no stage reached)\n\n"
              "--- Environment ---\n"
              "  (not available)\n\n"
              "--- Serial Console: NOT AVAILABLE ---\n\n"
              "--- Derived Analysis ---\n"
              "  Boot result:       no_serial\n"
              "  Failure domain:    unknown\n"
              "  Reached login:     no\n"
              "  Kernel panics:     0\n"
              "  Error lines:       0\n"
              "  Graphics DRM seen: no\n"
              "\n--- Trace: NOT AVAILABLE ---\n"
              "\n--- QEMU Command Line ---\n"
              "  (not available)\n"
              "\n========================================\n"
              "          End of Report\n"
              "========================================\n");
    EXPECT_EQ(read_text(tmp.file("analysis.meta")),
              "BOOT_RESULT=no_serial\nFAILURE_DOMAIN=unknown\nBOOT_STAGE_FINAL=unknown\nSTAGES_REACHED=\n"
              "REACHED_LOGIN=0\nKERNEL_PANIC_COUNT=0\nERROR_COUNT=0\nHAS_SERIAL=0\nHAS_TRACE=0\n"
              "BOOT_DURATION_MS=0\nTRACE_DURATION_MS=0\nGRAPHICS_DRIVERS=\nGRAPHICS_RESOLUTION=\n"
              "GRAPHICS_DRM_SEEN=0\n"
              "EXPLANATION='No serial console was recorded, so nothing is known about the boot'\n"
              "FIRST_ERROR=''\nFIRST_ERROR_MS=\nTIME_BASE=none\nGUEST_PANICKED=0\nEND_REASON=''\n"
              "LOGIN_MS=\nFAILURE_MS=\n");
    expect_valid_json(tmp.file("report.json"));
    expect_meta_readable(tmp.file("analysis.meta"), "no_serial");
}

TEST(AnalyzerCli, AnalyzeFullLogDirectory)
{
    tarn_test::TempDir tmp;
    ASSERT_TRUE(write_file(tmp.file("env.txt"), "HOST_CPU:   Intel\nKVM : yes\nno colon line\n"
                                                "MENU: a\tb\x01\nCP437: \xB0\xB1\xB2\nNAME: caf\xC3\xA9\n"));
    ASSERT_TRUE(write_file(tmp.file("qemu.cmdline"),
                           "qemu-system-x86_64 -m 2048 -drive \"file=C:\\iso\"\r\nsecond line\n"));
    ASSERT_TRUE(write_file(tmp.file("serial.log"),
                           "BdsDxe: loading Boot0001\r\n"
                           "Welcome to GRUB!\r\n"
                           "[    0.000000] Linux version 6.1.0\n"
                           "[    0.500000] pci 0000:00:01.0: [1234:1111] type 00 class 0x030000\n"
                           "[    0.900000] [drm] Initialized simpledrm 1.0.0 20200625 for simple-framebuffer.0 on minor 0\n"
                           "[    1.000000] fb0: simpledrm frame buffer device 1024x768\n"
                           "[    2.000000] systemd[1]: Started Journal Service.\n"
                           "[    3.500000] Oops: 0000 [#1] SMP\n"
                           "debian login: \n"));
    trace_writer w;
    w.mapping(20, "my\"event");
    w.event(5, 1000000);
    w.event(1, 2000000);
    w.event(20, 4500000);
    w.event(300, 3000000);
    ASSERT_TRUE(write_file(tmp.file("trace.bin"), w.bytes));

    analyzer_test::run_result r = run_analyzer("analyze " + quote(tmp.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_text(tmp.file("report.json")),
              "{\n"
              "  \"environment\": {\n"
              "    \"HOST_CPU\": \"Intel\",\n"
              "    \"KVM \": \"yes\",\n"
              "    \"MENU\": \"a\\tb\\u0001\",\n"
              "    \"CP437\": \"\\u00b0\\u00b1\\u00b2\",\n"
              "    \"NAME\": \"caf\xC3\xA9\"\n"
              "  },\n"
              "  \"qemu_cmdline\": \"qemu-system-x86_64 -m 2048 -drive \\\"file=C:\\\\iso\\\"\",\n"
              "  \"boot_stage\": \"error\",\n"
              "  \"boot_duration_ms\": 3500,\n"
              "  \"errors\": [\"[    3.500000] Oops: 0000 [#1] SMP\"],\n"
              "  \"serial_summary\": {\n"
              "    \"total_lines\": 9,\n"
              "    \"lines_unknown\": 1,\n"
              "    \"lines_firmware\": 1,\n"
              "    \"lines_bootloader\": 1,\n"
              "    \"lines_kernel_init\": 1,\n"
              "    \"lines_hardware_init\": 2,\n"
              "    \"lines_userspace\": 1,\n"
              "    \"lines_login\": 1,\n"
              "    \"lines_shell\": 0,\n"
              "    \"lines_complete\": 0,\n"
              "    \"lines_error\": 1\n"
              "  },\n"
              "  \"trace_summary\": {\n"
              "    \"total_events\": 4,\n"
              "    \"disk_reads\": 1,\n"
              "    \"disk_writes\": 0,\n"
              "    \"serial_writes\": 1,\n"
              "    \"first_timestamp_ns\": 1000000,\n"
              "    \"last_timestamp_ns\": 4500000,\n"
              "    \"duration_ms\": 3\n"
              "  },\n"
              "  \"analysis\": {\n"
              "    \"boot_result\": \"success_with_warnings\",\n"
              "    \"failure_domain\": \"none\",\n"
              "    \"boot_stage_final\": \"error\",\n"
              "    \"stages_reached\": [\"firmware\", \"bootloader\", \"kernel_init\", \"hardware_init\", \"userspace\", \"login\"],\n"
              "    \"reached_login\": true,\n"
              "    \"kernel_panic_count\": 0,\n"
              "    \"error_count\": 1,\n"
              "    \"has_serial\": true,\n"
              "    \"has_trace\": true,\n"
              "    \"boot_duration_ms\": 3500,\n"
              "    \"trace_duration_ms\": 3,\n"
              "    \"graphics\": {\n"
              "      \"drm_seen\": true,\n"
              "      \"drivers\": [\"simpledrm\"],\n"
              "      \"resolution\": \"1024x768\"\n"
              "    }\n"
              "  },\n"
              "  \"explanation\": \"The system reached a login prompt after 3.5 s, with 1 error line (first: Oops: 0000 [#1] SMP)\",\n"
              "  \"time_base\": \"kernel\",\n"
              "  \"stage_times\": [\n"
              "    {\"stage\": \"firmware\", \"entered_ms\": null, \"left_ms\": null},\n"
              "    {\"stage\": \"bootloader\", \"entered_ms\": null, \"left_ms\": 0},\n"
              "    {\"stage\": \"kernel_init\", \"entered_ms\": 0, \"left_ms\": 500},\n"
              "    {\"stage\": \"hardware_init\", \"entered_ms\": 500, \"left_ms\": 2000},\n"
              "    {\"stage\": \"userspace\", \"entered_ms\": 2000, \"left_ms\": 3500},\n"
              "    {\"stage\": \"login\", \"entered_ms\": 3500, \"left_ms\": 3500},\n"
              "    {\"stage\": \"error\", \"entered_ms\": 3500, \"left_ms\": null}\n"
              "  ],\n"
              "  \"first_error\": {\"line\": \"[    3.500000] Oops: 0000 [#1] SMP\", \"time_ms\": 3500, \"line_number\": 8},\n"
              "  \"guest_panicked\": false,\n"
              "  \"recorder_events\": [],\n"
              "  \"last_screenshot\": \"\",\n"
              "  \"end_reason\": \"\"\n"
              "}\n");
    // The result and the stage times first; the trace's event table and the command line last.
    EXPECT_EQ(read_text(tmp.file("report.txt")),
              "========================================\n"
              "     tarnwick Boot Analysis Report\n"
              "========================================\n"
              "\n"
              "--- Result ---\n"
              "  The system reached a login prompt after 3.5 s, with 1 error line (first: Oops: 0000 [#1] SMP).\n"
              "  Boot result:       success_with_warnings\n"
              "  Failure domain:    none\n"
              "  First error:       [    3.500000] Oops: 0000 [#1] SMP\n"
              "  First error at:          3.5 s (line 8 of serial.log)\n"
              "\n"
              "--- Stage Times (kernel time stamps) ---\n"
              "    stage                     entered         left\n"
              "    firmware                        -            -\n"
              "    bootloader                      -        0.0 s\n"
              "    kernel_init                 0.0 s        0.5 s\n"
              "    hardware_init               0.5 s        2.0 s\n"
              "    userspace                   2.0 s        3.5 s\n"
              "    login                       3.5 s        3.5 s\n"
              "\n"
              "--- Environment ---\n"
              "  HOST_CPU             Intel\n"
              "  KVM                  yes\n"
              "  MENU                 a\tb\x1\n"
              "  CP437                \xB0\xB1\xB2\n"
              "  NAME                 caf\xC3\xA9\n"
              "\n"
              "--- Serial Console Summary ---\n"
              "  Total lines:       9\n"
              "  Final boot stage:  error\n"
              "  Boot duration:     3500 ms\n"
              "\n"
              "  Lines per stage:\n"
              "    unknown              1\n"
              "    firmware             1\n"
              "    bootloader           1\n"
              "    kernel_init          1\n"
              "    hardware_init        2\n"
              "    userspace            1\n"
              "    login                1\n"
              "    shell                0\n"
              "    complete             0\n"
              "    error                1\n"
              "\n"
              "  Errors (1):\n"
              "    [    3.500000] Oops: 0000 [#1] SMP\n"
              "\n"
              "--- Derived Analysis ---\n"
              "  Boot result:       success_with_warnings\n"
              "  Failure domain:    none\n"
              "  Stage progression: firmware \xE2\x86\x92 bootloader \xE2\x86\x92 kernel_init \xE2\x86\x92 hardware_init \xE2\x86\x92 userspace \xE2\x86\x92 login\n"
              "  Reached login:     yes\n"
              "  Kernel panics:     0\n"
              "  Error lines:       1\n"
              "  Graphics DRM seen: yes\n"
              "  Graphics drivers:  simpledrm\n"
              "  Graphics res:      1024x768\n"
              "\n"
              "--- Trace Summary ---\n"
              "=== Trace Summary ===\n"
              "Total events:     4\n"
              "Events in list:   4\n"
              "First timestamp:  1000000 ns\n"
              "Last timestamp:   4500000 ns\n"
              "Duration:         3.500 ms\n"
              "\n"
              "I/O Counts:\n"
              "  Disk reads:     1\n"
              "  Disk writes:    0\n"
              "  Serial writes:  1\n"
              "\n"
              "--- Events by ID ---\n"
              "  [  1] serial_write                             1\n"
              "  [  5] blk_co_preadv                            1\n"
              "  [ 20] my\"event                                 1\n"
              "\n"
              "--- QEMU Command Line ---\n"
              "  qemu-system-x86_64 -m 2048 -drive \"file=C:\\iso\"\n"
              "\n"
              "========================================\n"
              "          End of Report\n"
              "========================================\n");
    EXPECT_EQ(read_text(tmp.file("analysis.meta")),
              "BOOT_RESULT=success_with_warnings\n"
              "FAILURE_DOMAIN=none\n"
              "BOOT_STAGE_FINAL=error\n"
              "STAGES_REACHED=firmware,bootloader,kernel_init,hardware_init,userspace,login\n"
              "REACHED_LOGIN=1\n"
              "KERNEL_PANIC_COUNT=0\n"
              "ERROR_COUNT=1\n"
              "HAS_SERIAL=1\n"
              "HAS_TRACE=1\n"
              "BOOT_DURATION_MS=3500\n"
              "TRACE_DURATION_MS=3\n"
              "GRAPHICS_DRIVERS=simpledrm\n"
              "GRAPHICS_RESOLUTION=1024x768\n"
              "GRAPHICS_DRM_SEEN=1\n"
              "EXPLANATION='The system reached a login prompt after 3.5 s, with 1 error line (first: Oops: 0000 [#1] SMP)'\n"
              "FIRST_ERROR='[    3.500000] Oops: 0000 [#1] SMP'\n"
              "FIRST_ERROR_MS=3500\n"
              "TIME_BASE=kernel\n"
              "GUEST_PANICKED=0\n"
              "END_REASON=''\n"
              "LOGIN_MS=3500\n"
              "FAILURE_MS=\n");
    expect_valid_json(tmp.file("report.json"));
    expect_meta_readable(tmp.file("analysis.meta"), "success_with_warnings");
}

TEST(AnalyzerCli, AnalyzeRecordedBootWithHostileBytes)
{
    // The real kernel boot, followed by a boot menu drawn in code page 437 and control bytes.
    tarn_test::TempDir tmp;
    std::string log = read_text(ANALYZER_FIXTURES "/serial_boot.log");
    // Guards against a fixture that was not read: with an empty log the later checks would fail
    // for a misleading reason.
    ASSERT_FALSE(log.empty());
    // The added line has no time stamp, so it leaves the boot duration alone, but its panic turns
    // a boot that had already finished into a failure.
    ASSERT_TRUE(write_file(tmp.file("serial.log"),
                           log + "\xC9\xCD\xCD\xBB Kernel panic \x1b[0m \"q\" \\ \xFF\xFE\n"));
    std::string env;
    // Every key ends in 80, a continuation byte with nothing before it, and every value in C3, a
    // lead byte with nothing after it. Neither is valid UTF-8, so copying them unchanged would
    // spoil the JSON in a thousand places.
    for (int i = 0; i < 1000; i++)
        env += "K" + std::to_string(i) + "\x80: v\x01\xC3\n";
    ASSERT_TRUE(write_file(tmp.file("env.txt"), env));
    // A trace that cannot be parsed is treated by analyze as absent, giving HAS_TRACE=0 and status
    // 0. The trace command ends with status 1 on such a file.
    ASSERT_TRUE(write_file(tmp.file("trace.bin"), "garbage"));
    analyzer_test::run_result r = run_analyzer("analyze " + quote(tmp.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_valid_json(tmp.file("report.json"));
    expect_meta_readable(tmp.file("analysis.meta"), "failure");
    std::string meta = read_text(tmp.file("analysis.meta"));
    EXPECT_NE(meta.find("FAILURE_DOMAIN=unknown\n"), std::string::npos);
    // The stages reached before the panic are kept, login and complete included. The newline in
    // the search text makes sure that "complete" ends the list and no "error" entry follows.
    EXPECT_NE(meta.find("STAGES_REACHED=kernel_init,hardware_init,userspace,login,complete\n"), std::string::npos);
    EXPECT_NE(meta.find("HAS_TRACE=0\n"), std::string::npos);
    EXPECT_NE(read_text(tmp.file("report.txt")).find("  Boot duration:     2074 ms\n"), std::string::npos);

    // The recorded boot alone reaches the login prompt cleanly.
    ASSERT_TRUE(write_file(tmp.file("serial.log"), log));
    // This second run uses the same directory, so it has to replace the reports of the first. The
    // damaged env.txt and trace.bin are still there and must not spoil the result.
    ASSERT_EQ(run_analyzer("analyze " + quote(tmp.path())).status, 0);
    EXPECT_EQ(read_text(tmp.file("analysis.meta")).rfind("BOOT_RESULT=success\nFAILURE_DOMAIN=none\n", 0), 0u);
}

TEST(AnalyzerCli, FirmwareBootLoaderAndPanic)
{
    // An OVMF boot through a GRUB menu (drawn in code page 437) into a kernel that finds no root.
    tarn_test::TempDir tmp;
    ASSERT_TRUE(write_file(tmp.file("serial.log"),
        "BdsDxe: failed to load Boot0001 \"UEFI QEMU DVD-ROM QM00003 \" from PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x1,0xFFFF,0x0): Not Found\r\n"
        "BdsDxe: loading Boot0002 \"UEFI QEMU HARDDISK QM00001 \" from PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)\r\n"
        "Welcome to GRUB!\r\n\r\n"
        "                             GNU GRUB  version 2.06-13+deb12u1\r\n"
        "\xC9\xCD\xCD\xCD\xBB\r\n"
        "  Booting `Debian GNU/Linux'\r\n"
        "Loading Linux 6.1.0-59-amd64 ...\r\n"
        "[    0.000000] Linux version 6.1.0-59-amd64 (debian-kernel@lists.debian.org)\n"
        "[    0.000000] Command line: BOOT_IMAGE=/vmlinuz root=/dev/sda9 ro console=ttyS0\n"
        "[    0.412345] pci 0000:00:1f.2: [8086:2922] type 00 class 0x010601\n"
        "[    0.523456] ata1: SATA max UDMA/133 abar m4096@0xfea1a000 port 0xfea1a100 irq 40\n"
        "[    1.234567] VFS: Cannot open root device \"sda9\" or unknown-block(0,0): error -6\n"
        "[    1.234700] Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)\n"
        "[    1.234800] CPU: 0 PID: 1 Comm: swapper/0 Not tainted 6.1.0-59-amd64 #1  Debian 6.1.195-1\n"
        "[    1.234900] Call Trace:\n"
        "[    1.235000]  <TASK>\n"
        "[    1.235200]  panic+0x118/0x2ed\n"
        "[    1.235300] ---[ end Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0) ]---\n"));
    analyzer_test::run_result r = run_analyzer("serial " + quote(tmp.file("serial.log")) + " --stages");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "=== Boot Stages ===\n\n"
              "Final stage: error\n\n"
              "Lines per stage:\n"
              "  unknown                  6  <--\n"
              "  firmware                 2  <--\n"
              "  bootloader               3  <--\n"   // with GRUB's "Booting `Debian GNU/Linux'"
              "  kernel_init              1  <--\n"
              "  hardware_init            2  <--\n"
              "  userspace                0\n"
              "  login                    0\n"
              "  shell                    0\n"
              "  complete                 0\n"
              "  error                    4  <--\n"
              "\nBoot duration: 1235 ms (1.24 s)\n"
              // The cause line is an error; the panic's call trace and the line closing its report
              // (it repeats the panic) are part of the panic: counted, but no errors of their own.
              "\nErrors (2):\n"
              "  [    1.234567] VFS: Cannot open root device \"sda9\" or unknown-block(0,0): error -6\n"
              "  [    1.234700] Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)\n");

    ASSERT_EQ(run_analyzer("analyze " + quote(tmp.path())).status, 0);
    EXPECT_EQ(read_text(tmp.file("analysis.meta")),
              // The domain follows from the cause line, not from the hardware lines before it.
              "BOOT_RESULT=failure\n"
              "FAILURE_DOMAIN=kernel\n"
              "BOOT_STAGE_FINAL=error\n"
              "STAGES_REACHED=firmware,bootloader,kernel_init,hardware_init\n"
              "REACHED_LOGIN=0\n"
              "KERNEL_PANIC_COUNT=1\n"
              "ERROR_COUNT=2\n"
              "HAS_SERIAL=1\n"
              "HAS_TRACE=0\n"
              "BOOT_DURATION_MS=1235\n"
              "TRACE_DURATION_MS=0\n"
              "GRAPHICS_DRIVERS=\n"
              "GRAPHICS_RESOLUTION=\n"
              "GRAPHICS_DRM_SEEN=0\n"
              "EXPLANATION='The kernel started but could not find its root file system (Cannot open root "
              "device) after 1.2 s'\n"
              "FIRST_ERROR='[    1.234567] VFS: Cannot open root device \"sda9\" or unknown-block(0,0): error -6'\n"
              "FIRST_ERROR_MS=1234\n"
              "TIME_BASE=kernel\n"
              "GUEST_PANICKED=0\n"
              "END_REASON=''\n"
              "LOGIN_MS=\n"
              "FAILURE_MS=1234\n");
    expect_valid_json(tmp.file("report.json"));
}

TEST(AnalyzerCli, OneLineOf100MiB)
{
    // No line length limit: the panic and the resolution at the far end of the line are found.
    tarn_test::TempDir tmp;
    // 104857600 digits in one run: a search for a number or a resolution that began again at each
    // digit would need quadratic time and never finish in practice.
    std::string line(100u << 20, '7');
    // The bracket makes the line look like the start of a time stamp, but no closing bracket ever
    // follows.
    line[0] = '[';
    // The blank in front of 1024 ends the long run of digits, so the width is a number of its own.
    line += " x 1024x768 Kernel panic\n";
    ASSERT_TRUE(write_file(tmp.file("serial.log"), line));
    line.clear();
    analyzer_test::run_result r = run_analyzer("serial " + quote(tmp.file("serial.log")));
    EXPECT_EQ(r.status, 0);
    // Exactly one line is counted, so the input was not split into pieces at some buffer size.
    EXPECT_EQ(r.out.rfind("=== Serial Console Summary ===\nTotal lines:      1\nFinal boot stage: error\n", 0), 0u);
    ASSERT_EQ(run_analyzer("analyze " + quote(tmp.path())).status, 0);
    std::string meta = read_text(tmp.file("analysis.meta"));
    EXPECT_NE(meta.find("BOOT_RESULT=failure\n"), std::string::npos) << meta;
    EXPECT_NE(meta.find("GRAPHICS_RESOLUTION=1024x768\n"), std::string::npos) << meta;
    expect_valid_json(tmp.file("report.json"));
}

TEST(AnalyzerCli, AnalyzeFailsWhereReportsCannotBeWritten)
{
    tarn_test::TempDir tmp;
    // Several levels are missing, and analyze must report that instead of creating them.
    std::string missing = tmp.file("no/such/dir");
    analyzer_test::run_result r = run_analyzer("analyze " + quote(missing));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: failed to generate report for '" + missing + "'\n");

    // One report name taken by a directory: the other two are still written.
    ASSERT_EQ(mkdir(tmp.file("report.txt").c_str(), 0755), 0);
    r = run_analyzer("analyze " + quote(tmp.path()));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(analyzer_test::file_exists(tmp.file("report.json")));
    EXPECT_TRUE(analyzer_test::file_exists(tmp.file("analysis.meta")));
    std::string left;
    // The -A option lists names that begin with a dot too, so a hidden leftover would be seen. In
    // the expected list report.txt is the directory made above, and the other four are files
    // written despite the failure.
    tarn_test::run("ls -A " + quote(tmp.path()), &left);
    EXPECT_EQ(left, "analysis.meta\nreport.html\nreport.json\nreport.txt\ntimeline.svg\n");   // no temporary file left

    // Root is not held back by permission bits, so the reports would be written and the checks
    // would fail.
    if (!tarn_test::is_root()) {
        tarn_test::TempDir ro;
        ASSERT_EQ(chmod(ro.path().c_str(), 0555), 0);
        EXPECT_EQ(run_analyzer("analyze " + quote(ro.path())).status, 1);
        EXPECT_FALSE(analyzer_test::file_exists(ro.file("report.json")));
        // Write permission is given back before the TempDir is destroyed, so its cleanup does not
        // meet a read-only directory.
        chmod(ro.path().c_str(), 0755);
    }
}

TEST(AnalyzerCli, OverlongDirectoryPathWritesNoOtherFile)
{
    // A path that only fits the path buffer without the file names: nothing may be written under
    // a cut name such as "rep".
    tarn_test::TempDir tmp;
    std::string dir = tmp.path();
    // Each "/." adds two characters and still names the same directory, so the path grows to 4090
    // or 4091 characters while staying valid. Linux allows 4095 and a terminating zero:
    // "/report.json" no longer fits, but "/rep" would.
    while (dir.size() < 4090)
        dir += "/.";
    analyzer_test::run_result r = run_analyzer("analyze " + quote(dir));
    EXPECT_EQ(r.status, 1);
    std::string listing;
    // The short path is listed, which is the same directory. An empty listing rules out both the
    // proper report names and any shortened one.
    tarn_test::run("ls -A " + quote(tmp.path()), &listing);
    EXPECT_EQ(listing, "");
}

} // namespace
