// The simple-trace reader: header checks, records, name mapping, the store limit, and the views.
#include "analyzer_test_util.h"
#include "trace_parser.h"

#include <memory>

using analyzer_test::trace_writer;

namespace {

// There is no "Duration:" line because the first and last timestamps are equal.
const char EMPTY_TEXT[] =
    "=== Trace Summary ===\n"
    "Total events:     0\n"
    "Events in list:   0\n"
    "First timestamp:  0 ns\n"
    "Last timestamp:   0 ns\n"
    "\nI/O Counts:\n"
    "  Disk reads:     0\n"
    "  Disk writes:    0\n"
    "  Serial writes:  0\n"
    "\n--- Events by ID ---\n";

// An empty list is printed as [] on one line; with events the brackets stand on separate lines, as
// the full view test below expects.
const char EMPTY_JSON[] =
    "{\n"
    "  \"total_events\": 0,\n"
    "  \"event_count\": 0,\n"
    "  \"first_timestamp_ns\": 0,\n"
    "  \"last_timestamp_ns\": 0,\n"
    "  \"disk_reads\": 0,\n"
    "  \"disk_writes\": 0,\n"
    "  \"serial_writes\": 0,\n"
    "  \"events\": []\n"
    "}\n";

// A summary on the heap, freed with its list at the end of the scope.
struct parsed_trace {
    std::unique_ptr<trace_summary> s{new trace_summary()};
    int rc = -1;
    // Runs before the member s is destroyed. A failed or missing parse leaves rc at -1 and skips
    // the call, and a test that frees the list by hand must set rc to -1 again.
    ~parsed_trace() { if (rc == 0) trace_free_summary(s.get()); }
};

// Returns void so that ASSERT_TRUE may be used, and hands the result over in rc. If the file
// cannot be written, rc keeps its -1, but the test is already marked as failed, so a case that
// expects -1 cannot pass by accident.
void parse_bytes(const std::string &bytes, parsed_trace *p)
{
    tarn_test::TempDir tmp;
    std::string path = tmp.file("trace.bin");
    ASSERT_TRUE(analyzer_test::write_file(path, bytes));
    p->rc = trace_parse_file(path.c_str(), p->s.get());
}

std::string view(const trace_summary *s, void (*printer)(const trace_summary *, FILE *))
{
    return analyzer_test::captured([&](FILE *f) { printer(s, f); });
}

// Walks the list until trace_event_at refuses an index, so it does not rely on event_count. Names
// are copied into strings so that the vectors compare by content and not by pointer.
std::vector<std::string> event_names(const trace_summary *s)
{
    std::vector<std::string> names;
    trace_event e;
    for (size_t i = 0; trace_event_at(s, i, &e) == 0; i++)
        names.push_back(e.name);
    return names;
}

// Events of one ID that differ in process ID, argument bytes or name (a mapping record between
// them) each come back as they were read, however the store shares what they have in common.
TEST(TraceEvents, StoredEventsComeBackExactly)
{
    struct Expect {
        uint64_t id;
        uint64_t ts;
        std::string args;
        uint32_t pid;
        const char *name;
    } events[] = {
        {5, 10, "abcdef", 1, "blk_co_preadv"},
        {5, 11, "ab", 2, "blk_co_preadv"},
        {5, 12, "", 1, "blk_co_preadv"},
        {5, 13, "abcdefgh-and-more-than-a-few-bytes", 1, "blk_co_preadv"},
        {300, 14, "wxyz", 7, "event_300"},
        {301, 15, "wxyz", 7, "event_301"},
        {300, 16, "", 7, "event_300"},
        {5, 18, "abcdef", 1, "renamed"},   // after the mapping record below
        {5, 19, "ab", 2, "renamed"},
        {40, 20, std::string("\0\1\2", 3), 1, "event_40"},
    };
    trace_writer w;
    for (const Expect &e : events) {
        // Timestamp 18 occurs once in the table, so the mapping record goes in exactly once,
        // between the fourth and fifth events of ID 5. The four before it must keep the old name
        // although they share an ID with the renamed ones.
        if (e.ts == 18)
            w.mapping(5, "renamed");
        w.event(e.id, e.ts, e.args, e.pid);
    }
    parsed_trace p;
    parse_bytes(w.bytes, &p);
    ASSERT_EQ(p.rc, 0);
    // Fatal, because the loop below uses the stored count to index the table.
    ASSERT_EQ(p.s->event_count, sizeof(events) / sizeof(events[0]));
    for (size_t i = 0; i < p.s->event_count; i++) {
        trace_event got;
        ASSERT_EQ(trace_event_at(p.s.get(), i, &got), 0) << i;
        EXPECT_EQ(got.event_id, events[i].id) << i;
        EXPECT_EQ(got.timestamp_ns, events[i].ts) << i;
        EXPECT_EQ(got.pid, events[i].pid) << i;
        EXPECT_STREQ(got.name, events[i].name) << i;
        ASSERT_EQ(got.arg_len, events[i].args.size()) << i;
        // An event without arguments has a null pointer, from which no string may be built. Other
        // arguments are compared by length, since they may hold NUL bytes, as those of ID 40 do.
        if (got.arg_len == 0) {
            EXPECT_EQ(got.args, nullptr) << i;
        } else {
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(got.args), got.arg_len), events[i].args) << i;
        }
    }
}

TEST(TraceHeader, EmptyTraceAndHeaderChecks)
{
    parsed_trace p;
    // A writer that was given no records yields just the header, which is a valid trace with no
    // events.
    parse_bytes(trace_writer().bytes, &p);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(view(p.s.get(), trace_print_text), EMPTY_TEXT);
    EXPECT_EQ(view(p.s.get(), trace_print_json), EMPTY_JSON);
    EXPECT_EQ(view(p.s.get(), trace_print_csv), "event_id,event_name,count\n");

    // The version field does not decide whether a trace is accepted.
    for (uint64_t version : {3ull, 5ull, 0ull}) {
        parsed_trace v;
        parse_bytes(trace_writer(version).bytes, &v);
        EXPECT_EQ(v.rc, 0) << "version " << version;
    }
    // Flips one bit at a time, so a comparison that looked at only part of the 64-bit word would
    // let some of these through. The shift needs 1ull, because an int has too few bits for it.
    for (int bit = 0; bit < 64; bit++) {
        parsed_trace m;
        parse_bytes(trace_writer(4, 0xF2B177CB0AA429B4ull ^ (1ull << bit)).bytes, &m);
        EXPECT_EQ(m.rc, -1) << "magic with bit " << bit << " flipped";
    }
    std::string bad_id = trace_writer().bytes;
    bad_id[0] = 0x7F;
    // One byte less than the 24 of a full header.
    std::string short_header = trace_writer().bytes.substr(0, 23);
    for (const std::string &bytes : {bad_id, short_header, std::string()}) {
        parsed_trace b;
        parse_bytes(bytes, &b);
        EXPECT_EQ(b.rc, -1) << bytes.size() << " header bytes";
    }
    // The calls below all fail, so s is left uninitialised and is not freed.
    trace_summary s;
    EXPECT_EQ(trace_parse_file("/nonexistent/trace.bin", &s), -1);
    EXPECT_EQ(trace_parse_file(nullptr, &s), -1);
    EXPECT_EQ(trace_parse_file("/dev/null", nullptr), -1);
    trace_free_summary(nullptr);
}

TEST(TraceEvents, StoredRecordsNamesAndCounters)
{
    trace_writer w;
    w.event(5, 1000, "abcdef", 77);        // blk_co_preadv, 6 argument bytes
    w.event(300, 2000);                    // beyond the name table
    w.event(1, 3000, "", 1);               // serial_write
    w.event_with_length(14, 500, 10, "");  // record length below 24: no arguments
    parsed_trace p;
    parse_bytes(w.bytes, &p);
    ASSERT_EQ(p.rc, 0);
    const trace_summary *s = p.s.get();
    EXPECT_EQ(s->total_events, 4u);
    EXPECT_EQ(s->event_count, 4u);
    // The events are not in time order: the last record has the smallest timestamp, and it becomes
    // the first one.
    EXPECT_EQ(s->first_timestamp_ns, 500u);
    EXPECT_EQ(s->last_timestamp_ns, 3000u);
    EXPECT_EQ(s->disk_reads, 1u);
    EXPECT_EQ(s->disk_writes, 0u);
    EXPECT_EQ(s->serial_writes, 1u);
    EXPECT_EQ(event_names(s), (std::vector<std::string>{"blk_co_preadv", "event_300", "serial_write",
                                                        "memory_region_ops_write"}));
    trace_event first, second;
    ASSERT_EQ(trace_event_at(s, 0, &first), 0);
    ASSERT_EQ(trace_event_at(s, 1, &second), 0);
    // Index 4 is one past the end. The checks on second further down still expect event 300, so a
    // refused call must leave the caller's event as it was.
    EXPECT_EQ(trace_event_at(s, 4, &second), -1);
    EXPECT_EQ(first.event_id, 5u);
    EXPECT_EQ(first.timestamp_ns, 1000u);
    EXPECT_EQ(first.pid, 77u);
    ASSERT_EQ(first.arg_len, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(first.args), 6), "abcdef");
    EXPECT_EQ(second.event_id, 300u);
    EXPECT_EQ(second.arg_len, 0u);
    EXPECT_EQ(second.args, nullptr);
    // ID 300 counts in the totals only; it has no slot of its own.
    EXPECT_EQ(view(s, trace_print_csv),
              "event_id,event_name,count\n1,serial_write,1\n5,blk_co_preadv,1\n14,memory_region_ops_write,1\n");

    // After a free the list is gone and event_count is 0, so index 0 is refused, while the total
    // of events read stays available.
    trace_free_summary(p.s.get());
    trace_event gone;
    EXPECT_EQ(trace_event_at(p.s.get(), 0, &gone), -1);
    EXPECT_EQ(p.s->event_count, 0u);
    EXPECT_EQ(p.s->total_events, 4u);
    // Keeps the destructor from freeing the list again.
    p.rc = -1;
}

TEST(TraceEvents, FirstTimestampIgnoresLeadingZero)
{
    trace_writer w;
    w.event(7, 5);
    w.event(7, 0);
    w.event(7, 7);
    parsed_trace p;
    parse_bytes(w.bytes, &p);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.s->first_timestamp_ns, 7u);
    EXPECT_EQ(p.s->last_timestamp_ns, 7u);
    // With both timestamps at 7 there is no time span, so the duration line is left out.
    EXPECT_EQ(view(p.s.get(), trace_print_text).find("Duration:"), std::string::npos);
}

TEST(TraceMapping, NamesBindWhenEventsAreRead)
{
    trace_writer w;
    // Reads and writes are told apart by the name in force when the event is read. The same ID 2
    // therefore counts once as a read and, after the mapping, once as a write.
    w.event(2, 10);                              // ide_sector_read: a disk read
    w.mapping(2, "virtio_blk_handle_write");
    w.event(2, 20);                              // now a disk write
    w.mapping(20, std::string(70, 'n'));         // longer than a slot: 63 kept, rest skipped
    w.event(20, 30);
    w.mapping(300, "dropped_name");              // no slot: later events keep the pattern name
    w.event(300, 40);
    w.mapping_with_length(21, 5000, std::string(5000, 'z'));   // implausible length: skipped
    // A mapping of length 0 gives no name, so event 22 falls back to the pattern name just like
    // event 21. Getting both of them back also shows that the reader found its place again after
    // the 5000 skipped bytes.
    w.mapping_with_length(22, 0, "");
    w.event(21, 50);
    w.event(22, 60);
    parsed_trace p;
    parse_bytes(w.bytes, &p);
    ASSERT_EQ(p.rc, 0);
    const trace_summary *s = p.s.get();
    EXPECT_EQ(s->disk_reads, 1u);
    EXPECT_EQ(s->disk_writes, 1u);
    EXPECT_EQ(s->total_events, 6u);
    EXPECT_EQ(event_names(s), (std::vector<std::string>{"ide_sector_read", "virtio_blk_handle_write",
                                                        std::string(63, 'n'), "event_300", "event_21",
                                                        "event_22"}));
    std::string text = view(s, trace_print_text);
    // The per-ID list knows one name for each slot, the latest. Both events of ID 2 appear under
    // it, although the first was stored as ide_sector_read.
    EXPECT_NE(text.find("  [  2] virtio_blk_handle_write                  2\n"), std::string::npos) << text;
    // An ID without a name is shown differently in each place: event_21 in the stored event,
    // (unknown) in the text view, and unknown without brackets in CSV and JSON.
    EXPECT_NE(text.find("  [ 21] (unknown)                                1\n"), std::string::npos) << text;
    EXPECT_NE(view(s, trace_print_csv).find("\n22,unknown,1\n"), std::string::npos);
    EXPECT_NE(view(s, trace_print_json).find("{\"id\": 21, \"name\": \"unknown\", \"count\": 1}"),
              std::string::npos);
}

TEST(TraceViews, FullViewsOfASmallTrace)
{
    trace_writer w;
    // A mapping record is not an event, so the total below stays at 4.
    w.mapping(20, "my_event");
    w.event(5, 1000000);
    w.event(1, 2000000);
    w.event(20, 2500000);
    w.event(40, 3500123);
    parsed_trace p;
    parse_bytes(w.bytes, &p);
    ASSERT_EQ(p.rc, 0);
    // The lists are in order of ID, not in the order of reading, which was 5, 1, 20, 40. The
    // duration is 3500123 - 1000000 = 2500123 ns, printed as 2.500 ms.
    EXPECT_EQ(view(p.s.get(), trace_print_text),
              "=== Trace Summary ===\n"
              "Total events:     4\n"
              "Events in list:   4\n"
              "First timestamp:  1000000 ns\n"
              "Last timestamp:   3500123 ns\n"
              "Duration:         2.500 ms\n"
              "\nI/O Counts:\n"
              "  Disk reads:     1\n"
              "  Disk writes:    0\n"
              "  Serial writes:  1\n"
              "\n--- Events by ID ---\n"
              "  [  1] serial_write                             1\n"
              "  [  5] blk_co_preadv                            1\n"
              "  [ 20] my_event                                 1\n"
              "  [ 40] (unknown)                                1\n");
    // The last entry must have no comma after it, or the output would not be valid JSON.
    EXPECT_EQ(view(p.s.get(), trace_print_json),
              "{\n"
              "  \"total_events\": 4,\n"
              "  \"event_count\": 4,\n"
              "  \"first_timestamp_ns\": 1000000,\n"
              "  \"last_timestamp_ns\": 3500123,\n"
              "  \"disk_reads\": 1,\n"
              "  \"disk_writes\": 0,\n"
              "  \"serial_writes\": 1,\n"
              "  \"events\": [\n"
              "    {\"id\": 1, \"name\": \"serial_write\", \"count\": 1},\n"
              "    {\"id\": 5, \"name\": \"blk_co_preadv\", \"count\": 1},\n"
              "    {\"id\": 20, \"name\": \"my_event\", \"count\": 1},\n"
              "    {\"id\": 40, \"name\": \"unknown\", \"count\": 1}\n"
              "  ]\n"
              "}\n");
    EXPECT_EQ(view(p.s.get(), trace_print_csv),
              "event_id,event_name,count\n1,serial_write,1\n5,blk_co_preadv,1\n20,my_event,1\n40,unknown,1\n");
}

TEST(TraceViews, JsonViewEscapesMappedNames)
{
    // Holds a quote, a backslash, a control byte, a tab and two bytes that are not valid UTF-8,
    // since C9 would need a continuation byte and CD is none.
    const std::string hostile = "a\"b\\c\x01\td\xC9\xCD";
    trace_writer w;
    w.mapping(30, hostile);
    w.event(30, 1);
    parsed_trace p;
    parse_bytes(w.bytes, &p);
    ASSERT_EQ(p.rc, 0);
    std::string json = view(p.s.get(), trace_print_json);
    EXPECT_NE(json.find("\"name\": \"a\\\"b\\\\c\\u0001\\td\\u00c9\\u00cd\""), std::string::npos) << json;
    tarn_test::TempDir tmp;
    ASSERT_TRUE(analyzer_test::write_file(tmp.file("t.json"), json));
    std::string why;
    // Parsing the whole output catches damage outside the name, which the search above would miss.
    EXPECT_TRUE(analyzer_test::json_parses(tmp.file("t.json"), &why)) << why << json;
    // The text and CSV views print the name as it is.
    EXPECT_NE(view(p.s.get(), trace_print_csv).find("30," + hostile + ",1\n"), std::string::npos);
}

TEST(TraceEnd, TruncatedAndOddRecordsEndTheReading)
{
    struct end_case {
        const char *what;
        std::string tail;
        bool at_end;   // a cut record can only be the last one
    };
    trace_writer huge_args;
    // Claims far more bytes than follow. The reader must neither trust the number nor let it wrap
    // around when sizes are added up.
    huge_args.event_with_length(5, 1, 0xFFFFFFFFu, "only a few bytes");
    trace_writer huge_mapping;
    huge_mapping.mapping_with_length(3, 0xFFFFFFF0u, "short");
    trace_writer odd_type;
    odd_type.event(5, 1, "", 1, 7);
    trace_writer cut_event;
    cut_event.event(5, 9);
    cut_event.bytes.resize(cut_event.bytes.size() - 3);
    // The writers put a header before their records. Cutting it off leaves a bare tail that can be
    // added to another trace.
    const size_t header = trace_writer().bytes.size();
    trace_writer record_inside;   // the bytes of a cut name must not be read as a record
    record_inside.event(5, 300);
    trace_writer cut_name;
    // Claims a name of 63 bytes but supplies a complete event record instead. A reader that gave
    // up on the name and went on from its start would count that event and report a total of 2.
    cut_name.mapping_with_length(3, 63, record_inside.bytes.substr(header));
    const end_case cases[] = {
        {"argument length near 4 GiB", huge_args.bytes.substr(header), false},
        {"mapping length near 4 GiB", huge_mapping.bytes.substr(header), false},
        {"record type 7", odd_type.bytes.substr(header), false},
        {"event cut short", cut_event.bytes.substr(header), true},
        {"name cut short", cut_name.bytes.substr(header), true},
        {"stray bytes", "\x01\x02\x03", false},
    };
    for (const end_case &c : cases) {
        trace_writer w;
        w.event(5, 100);
        w.bytes += c.tail;
        // An event added behind a cut record would supply the bytes it lacks, so those cases have
        // to end with the file.
        if (!c.at_end)
            w.event(5, 200);    // counted only if the odd record did not end the reading
        parsed_trace p;
        parse_bytes(w.bytes, &p);
        // An odd record ends the reading without making it fail: the event before it is kept and
        // the result is still 0.
        ASSERT_EQ(p.rc, 0) << c.what;
        EXPECT_EQ(p.s->total_events, 1u) << c.what;
        EXPECT_EQ(p.s->event_count, 1u) << c.what;
    }
}

TEST(TraceLimit, EventsPastTheStoreLimitAreOnlyCounted)
{
    trace_writer w;
    std::string one;
    {
        trace_writer e;
        e.event(5, 42, "xy");
        // Drops the 24 header bytes and keeps a single record, which can then be repeated by
        // appending plain bytes.
        one = e.bytes.substr(24);
    }
    // Reserving up front avoids copying the growing string again and again. The size is just an
    // estimate, and the string may still grow past it.
    w.bytes.reserve(24 + one.size() * 1000010);
    for (int i = 0; i < TRACE_STORE_LIMIT; i++)
        w.bytes += one;
    w.mapping(5, "blk_co_pwritev");    // past the limit names change nothing counted
    w.event(5, 41, "abc", 1, 7);         // any type reads as an event now
    w.event_with_length(5, 99, 24 + 5000, std::string(5000, 'a'));
    w.event(300, 50);
    w.event(5, 43);
    w.event(5, 44);
    parsed_trace p;
    parse_bytes(w.bytes, &p);
    ASSERT_EQ(p.rc, 0);
    // The stored 1000000 and the five events after them; the mapping record is not counted.
    EXPECT_EQ(p.s->total_events, 1000005u);
    EXPECT_EQ(p.s->event_count, 1000000u);
    // Reads and writes are counted for stored events alone, so neither the later events of ID 5
    // nor its new write name change these two numbers.
    EXPECT_EQ(p.s->disk_reads, 1000000u);
    EXPECT_EQ(p.s->disk_writes, 0u);
    // Four of the five late events have ID 5, and ID 300 has no slot.
    EXPECT_EQ(p.s->counts[5], 1000004u);
    // Past the limit, timestamp 41 no longer lowers the first timestamp, whereas 99 still raises
    // the last one.
    EXPECT_EQ(p.s->first_timestamp_ns, 42u);
    EXPECT_EQ(p.s->last_timestamp_ns, 99u);
}

} // namespace
