// The conversion of QEMU's log trace lines into a simple-trace file, read back with the
// analyzer's own trace reader.
#include "trace_convert.h"
#include "trace_parser.h"
#include "test_util.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// What a converted line should read back as. Rows that are plain text leave it as {}, so name is
// null there and may be read only when is_trace is true.
struct expected_event {
    const char *name;
    // Seconds and fraction joined into whole nanoseconds: 12.5 gives 12500000000, and digits past
    // the ninth are dropped, so 3.123456789123 gives 3123456789.
    uint64_t timestamp_ns;
    uint32_t pid;
};

struct line_case {
    const char *what;
    const char *line;
    bool is_trace;
    expected_event event;
};

const line_case line_cases[] = {
    {"serial write", "4242@1797851138.425394:serial_write write addr 0x01 val 0x02", true,
     {"serial_write", 1797851138425394000ull, 4242}},
    {"short fraction", "7@12.5:ide_sector_read sector=64 nsectors=8", true,
     {"ide_sector_read", 12500000000ull, 7}},
    {"fraction finer than nanoseconds", "9@3.123456789123:guest_event_x 5", true,
     {"guest_event_x", 3123456789ull, 9}},
    {"no arguments", "9@3.000001:guest_event_x", true, {"guest_event_x", 3000001000ull, 9}},
    {"line end with carriage return", "1@1.0:cpu_out addr 0x604 val 0x2000\r", true,
     {"cpu_out", 1000000000ull, 1}},
    {"QEMU message with time stamp", "2026-12-21T11:17:56.582697Z qemu-system-x86_64: terminating", false, {}},
    {"warning", "qemu-system-x86_64: warning: host doesn't support requested feature", false, {}},
    {"no name", "1@1.0: x", false, {}},
    {"name glued to text", "1@1.0:serial_write:x", false, {}},
    {"no fraction", "1@1:serial_write x", false, {}},
    {"name too long", "1@1.0:a1234567890123456789012345678901234567890123456789012345678901234 x", false, {}},
    {"empty line", "", false, {}},
};

// Converts text in pieces of the given size; returns the trace file's bytes and the text lines.
std::vector<unsigned char> convert(const std::string &text, size_t piece, std::string *passed)
{
    tarn_test::TempDir tmp;
    char *buf = nullptr;
    size_t buf_len = 0;
    // The stream collects the text lines in memory. buf and buf_len are valid only after a flush
    // or fclose, and the buffer is then the caller's to free.
    FILE *out = open_memstream(&buf, &buf_len);
    trace_converter conv;
    EXPECT_EQ(trace_convert_open(&conv, tmp.file("trace.bin").c_str(), out), 0);
    // piece must not be 0, or pos would never advance. The last piece is clamped to what is left,
    // so a size beyond the text means a single feed.
    for (size_t pos = 0; pos < text.size(); pos += piece)
        trace_convert_feed(&conv, text.data() + pos, std::min(piece, text.size() - pos));
    // Closed before out and before the file is read: a last line without a line end can only be
    // settled here.
    EXPECT_EQ(trace_convert_close(&conv), 0);
    fclose(out);
    if (passed)
        passed->assign(buf, buf_len);
    free(buf);
    return tarn_test::read_file(tmp.file("trace.bin"));
}

TEST(TraceConvert, LinesBecomeEventsOrText)
{
    for (const line_case &c : line_cases) {
        tarn_test::TempDir tmp;
        std::string text = std::string(c.line) + "\n";
        std::string passed;
        std::vector<unsigned char> bytes = convert(text, text.size(), &passed);
        // convert returns bytes, while trace_parse_file takes a path, so they are written out
        // again.
        ASSERT_TRUE(tarn_test::write_file(tmp.file("t.bin"), bytes.data(), bytes.size()));
        trace_summary s;
        // Has to succeed for the text rows too: a trace file without a single event is still a
        // valid one.
        ASSERT_EQ(trace_parse_file(tmp.file("t.bin").c_str(), &s), 0) << c.what;
        if (!c.is_trace) {
            EXPECT_EQ(s.total_events, 0u) << c.what;
            // Text comes through byte for byte, including its line end.
            EXPECT_EQ(passed, text) << c.what;
        } else {
            ASSERT_EQ(s.event_count, 1u) << c.what;
            trace_event e;
            ASSERT_EQ(trace_event_at(&s, 0, &e), 0) << c.what;
            EXPECT_STREQ(e.name, c.event.name) << c.what;
            EXPECT_EQ(e.timestamp_ns, c.event.timestamp_ns) << c.what;
            EXPECT_EQ(e.pid, c.event.pid) << c.what;
            // The arguments are not carried over: even "write addr 0x01 val 0x02" yields an event
            // with an empty payload.
            EXPECT_EQ(e.arg_len, 0u) << c.what;
            EXPECT_EQ(passed, "") << c.what;
        }
        trace_free_summary(&s);
    }
}

// A recorded stretch of QEMU's log output, with its own messages between the trace lines.
const char sample_log[] =
    "101@100.000001:serial_write write addr 0x00 val 0x4c\n"
    "qemu-system-x86_64: warning: host doesn't support requested feature\n"
    "101@100.000002:cd_read_sector lba 16\n"
    "101@100.000003:blk_co_pwritev blk 0x5555 bs 0x6666 offset 0 bytes 512 flags 0x0\n"
    "102@100.000004:virtio_blk_handle_write vdev 0x1 req 0x2 sector 0 nsectors 1\n"
    "101@100.000005:guest_mystery 1\n"
    "101@100.000006:guest_mystery 2\n"
    "101@100.000007:ide_sector_write sector=1 nsectors=1\n"
    "2026-12-21T11:17:56.582697Z qemu-system-x86_64: terminating on signal 15\n"
    "101@100.000008:serial_write write addr 0x00 val 0x0a";   // the last line has no line end

TEST(TraceConvert, CountsAsTheAnalyzerExpectsAndSplitsAnywhere)
{
    std::string passed;
    // sizeof counts the terminating NUL, but the std::string made from the array does not, so the
    // one piece is clamped to the text.
    std::vector<unsigned char> whole = convert(sample_log, sizeof(sample_log), &passed);
    EXPECT_EQ(passed, "qemu-system-x86_64: warning: host doesn't support requested feature\n"
                      "2026-12-21T11:17:56.582697Z qemu-system-x86_64: terminating on signal 15\n");
    tarn_test::TempDir tmp;
    ASSERT_TRUE(tarn_test::write_file(tmp.file("t.bin"), whole.data(), whole.size()));
    trace_summary s;
    ASSERT_EQ(trace_parse_file(tmp.file("t.bin").c_str(), &s), 0);
    // Ten lines less the two QEMU messages. The unknown guest_mystery events count here but in
    // none of the kinds below.
    EXPECT_EQ(s.total_events, 8u);
    EXPECT_EQ(s.serial_writes, 2u);
    EXPECT_EQ(s.disk_reads, 1u);
    // blk_co_pwritev, virtio_blk_handle_write and ide_sector_write, one each.
    EXPECT_EQ(s.disk_writes, 3u);
    EXPECT_EQ(s.first_timestamp_ns, 100000001000ull);
    EXPECT_EQ(s.last_timestamp_ns, 100000008000ull);
    trace_free_summary(&s);

    // Compares whole files byte for byte, so the output may depend neither on where a feed ends,
    // even inside a number or name, nor on the time of the run.
    for (size_t piece : {1, 2, 3, 7, 50}) {
        std::string passed_piecewise;
        EXPECT_EQ(convert(sample_log, piece, &passed_piecewise), whole) << "pieces of " << piece;
        EXPECT_EQ(passed_piecewise, passed) << "pieces of " << piece;
    }
}

TEST(TraceConvert, OverlongLineIsPassedOnAsText)
{
    // Well formed as a trace line; only its length, 29 bytes over the limit, turns it into text.
    std::string longline = "1@1.0:serial_write " + std::string(TRACE_CONVERT_LINE_LIMIT + 10, '7');
    std::string text = longline + "\n1@2.0:serial_write 5\n";
    for (size_t piece : {size_t(4096), text.size()}) {
        std::string passed;
        std::vector<unsigned char> bytes = convert(text, piece, &passed);
        EXPECT_EQ(passed, longline + "\n") << piece;
        tarn_test::TempDir tmp;
        ASSERT_TRUE(tarn_test::write_file(tmp.file("t.bin"), bytes.data(), bytes.size()));
        trace_summary s;
        ASSERT_EQ(trace_parse_file(tmp.file("t.bin").c_str(), &s), 0);
        // The short line after it must be an event again, so the overlong state ends with the
        // line.
        EXPECT_EQ(s.total_events, 1u) << piece;
        trace_free_summary(&s);
    }
}

TEST(TraceConvert, UnwritableTraceFileFails)
{
    trace_converter conv;
    EXPECT_EQ(trace_convert_open(&conv, "/nonexistent-dir/trace.bin", nullptr), -1);
    // On Linux, /dev/full opens normally but fails each write with ENOSPC. Buffered output may not
    // meet that error until it is flushed, so close has to report it.
    if (access("/dev/full", W_OK) == 0) {
        ASSERT_EQ(trace_convert_open(&conv, "/dev/full", nullptr), 0);
        // The raw array is fed here, so the NUL is subtracted by hand. The sample holds two text
        // lines, which must be accepted with a null text stream.
        trace_convert_feed(&conv, sample_log, sizeof(sample_log) - 1);
        EXPECT_EQ(trace_convert_close(&conv), -1);
    }
}

} // namespace
