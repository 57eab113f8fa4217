// Random and mutated inputs through the trace reader, the serial classifier, the env.txt reader
// and the JSON escaping: nothing may crash, hang or break the summaries' own bookkeeping, and
// every escaped string must be valid JSON. (The same entry points run longer under libFuzzer.)
#include "analyzer_test_util.h"
#include "json_string_check.h"
#include "report.h"

#include <memory>
#include <random>

namespace {

using analyzer_test::escaped;
using analyzer_test::is_json_string;

FILE *open_bytes(const std::string &bytes)
{
    // fmemopen refuses a zero-sized buffer.
    if (bytes.empty())
        return fopen("/dev/null", "r");
    // The stream reads the caller's bytes in place, so the string must outlive it and stay
    // unchanged until fclose. Mode "r" means nothing is written through the pointer that lost its
    // const.
    return fmemopen(const_cast<char *>(bytes.data()), bytes.size(), "r");
}

std::string random_bytes(std::mt19937 &rng, size_t max_len)
{
    // The modulus max_len + 1 makes both an empty string and one of exactly max_len bytes
    // possible.
    std::string s(rng() % (max_len + 1), '\0');
    for (char &c : s)
        c = static_cast<char>(rng() & 0xFF);
    return s;
}

// Stores v low byte first and stops at the end of the string, so it never grows it: 4096 written
// two bytes before the end leaves just 00 10.
void overwrite_u32(std::string &s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4 && at + i < s.size(); i++)
        s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string mutate(std::mt19937 &rng, std::string s)
{
    // Neighbours such as 23, 24, 25 and 4096, 4097 probe both sides of a limit. The largest values
    // probe 32-bit sums: 0xFFFFFFE7 + 25 wraps to 0.
    static const uint32_t lengths[] = {0, 23, 24, 25, 63, 64, 4096, 4097, 0x7FFFFFFF, 0xFFFFFFE7, 0xFFFFFFFF};
    int edits = 1 + static_cast<int>(rng() % 6);
    // A cut at offset 0 or an erase can empty the string. The loop must then stop, because rng() %
    // s.size() would divide by zero.
    for (int e = 0; e < edits && !s.empty(); e++) {
        size_t at = rng() % s.size();
        switch (rng() % 5) {
        case 0: s[at] = static_cast<char>(rng() & 0xFF); break;
        case 1: overwrite_u32(s, at, lengths[rng() % (sizeof(lengths) / sizeof(lengths[0]))]); break;
        case 2: s.resize(at); break;
        case 3: s.insert(at, random_bytes(rng, 16)); break;
        case 4: s.erase(at, rng() % 16); break;
        }
    }
    return s;
}

std::string trace_seed(std::mt19937 &rng)
{
    analyzer_test::trace_writer w;
    int n = 1 + static_cast<int>(rng() % 20);
    for (int i = 0; i < n; i++) {
        if (rng() % 4 == 0)
            w.mapping(rng() % 300, random_bytes(rng, 80));
        else
            w.event(rng() % 300, rng(), random_bytes(rng, 12), rng());
    }
    return w.bytes;
}

void check_trace(const std::string &bytes)
{
    std::unique_ptr<trace_summary> s(new trace_summary());
    FILE *f = open_bytes(bytes);
    ASSERT_NE(f, nullptr);
    int rc = trace_parse_stream(f, s.get());
    fclose(f);
    // A mutated header may rightly be refused. A summary is freed only after a parse that returned
    // 0, so there is nothing to release here.
    if (rc != 0)
        return;
    size_t listed = 0;
    uint64_t by_id = 0;
    trace_event e;
    // Counts the list by walking it to the first refusal, independently of event_count, so that
    // comparing the two means something.
    while (trace_event_at(s.get(), listed, &e) == 0)
        listed++;
    for (uint64_t c : s->counts)
        by_id += c;
    EXPECT_EQ(listed, s->event_count);
    EXPECT_LE(s->event_count, s->total_events);
    // An event whose ID has no slot counts in the total alone, so the sum over the slots may be
    // smaller but not larger.
    EXPECT_LE(by_id, s->total_events);
    EXPECT_LE(s->disk_reads + s->disk_writes, s->event_count);
    // The printed text is thrown away; the views just have to get through whatever names and
    // counts the input left behind.
    analyzer_test::captured([&](FILE *out) {
        trace_print_text(s.get(), out);
        trace_print_json(s.get(), out);
        trace_print_csv(s.get(), out);
    });
    for (int id = 0; id < TRACE_ID_SLOTS; id++)
        EXPECT_TRUE(is_json_string(escaped(s->names[id])));
    trace_free_summary(s.get());
}

const char *const console_words[] = {
    "Kernel panic", "BUG:", "Oops:", "ACPI:", "[drm]", "[drm:", "GRUB", "Linux version", "login:",
    "Reached target", "Started", "usb", "[", "]", "[ 1.5]", "[1e999]", "1024x768", "12345x6789",
    "virtio_gpu", "simpledrm", "ast", "fb:", "\r", "\n", "\n", "\n",
};
const size_t console_word_count = sizeof(console_words) / sizeof(console_words[0]);

std::string console_seed(std::mt19937 &rng)
{
    std::string s;
    int n = static_cast<int>(rng() % 60);
    for (int i = 0; i < n; i++) {
        // With 26 words, pick runs from 0 to 29: 0 to 25 choose a word, 26 adds a NUL byte and 27
        // to 29 add up to 8 random bytes.
        size_t pick = rng() % (console_word_count + 4);
        if (pick < console_word_count)
            s += console_words[pick];
        else if (pick == console_word_count)
            s += '\0';
        else
            s += random_bytes(rng, 8);
    }
    return s;
}

void check_serial(const std::string &bytes)
{
    std::unique_ptr<serial_summary> s(new serial_summary());
    FILE *f = open_bytes(bytes);
    ASSERT_NE(f, nullptr);
    // Unlike the trace reader, which may reject a header, the console reader has to accept any
    // bytes at all.
    ASSERT_EQ(serial_parse_stream(f, s.get()), 0);
    fclose(f);
    size_t per_stage = 0;
    for (size_t c : s->stage_lines)
        per_stage += c;
    // Each counted line belongs to exactly one stage, so the stage counters must add up to the
    // total.
    EXPECT_EQ(per_stage, s->total_lines);
    EXPECT_LT(s->final_stage, static_cast<uint32_t>(STAGE_COUNT));
    EXPECT_GE(s->error_count, 0);
    EXPECT_LE(s->error_count, SERIAL_MAX_ERRORS);
    boot_analysis a;
    report_derive_analysis(s.get(), true, &a);
    EXPECT_LE(strlen(a.drivers), 255u);
    EXPECT_LE(strlen(a.resolution), 9u);
    for (int i = 0; i < s->error_count; i++)
        EXPECT_TRUE(is_json_string(escaped(s->error_lines[i])));
    analyzer_test::captured([&](FILE *out) {
        serial_print_text(s.get(), out);
        serial_print_stages(s.get(), out);
    });
    serial_free_summary(s.get());
}

void check_env(const std::string &bytes)
{
    // report_read_env is given no capacity, so the array must hold ENV_MAX_ENTRIES entries.
    std::vector<env_entry> entries(ENV_MAX_ENTRIES);
    FILE *f = open_bytes(bytes);
    ASSERT_NE(f, nullptr);
    int n = report_read_env(f, entries.data());
    fclose(f);
    // These two are fatal because n bounds the indexing of entries below.
    ASSERT_GE(n, 0);
    ASSERT_LE(n, ENV_MAX_ENTRIES);
    for (int i = 0; i < n; i++) {
        EXPECT_GT(strlen(entries[i].key), 0u);
        EXPECT_LT(strlen(entries[i].key), static_cast<size_t>(ENV_KEY_SIZE));
        EXPECT_LT(strlen(entries[i].value), static_cast<size_t>(ENV_VALUE_SIZE));
        // A colon left in a key would mean the line was not split at its first one.
        EXPECT_EQ(strchr(entries[i].key, ':'), nullptr);
        EXPECT_TRUE(is_json_string(escaped(entries[i].key)));
        EXPECT_TRUE(is_json_string(escaped(entries[i].value)));
    }
}

TEST(Robustness, JsonCheckerSanity)
{
    // The checker is itself tested, since a lenient one would make the other tests pass for
    // nothing. It must take an escape and a two-byte UTF-8 character, and refuse a lone lead byte,
    // an encoded surrogate, a raw control byte and an unescaped quote.
    EXPECT_TRUE(is_json_string("\"a\\u00ff\xC3\xA9\""));
    EXPECT_FALSE(is_json_string("\"\xC3\""));
    EXPECT_FALSE(is_json_string("\"\xED\xA0\x80\""));
    EXPECT_FALSE(is_json_string("\"\x01\""));
    EXPECT_FALSE(is_json_string("\"a\"b\""));
}

TEST(Robustness, RandomAndMutatedInputs)
{
    // The fixed seed makes a failure come back on every run of the same build.
    std::mt19937 rng(20261221);
    for (int i = 0; i < 3000; i++) {
        std::string seed = trace_seed(rng);
        // Every third round keeps the 24 header bytes intact, so the random bytes after them reach
        // the record reader instead of failing the header check.
        check_trace(i % 3 == 0 ? seed.substr(0, 24) + random_bytes(rng, 200) : mutate(rng, seed));
        // An ASSERT inside a helper leaves only that helper, so the loop has to look for the
        // failure itself.
        if (HasFatalFailure())
            return;
    }
    for (int i = 0; i < 2000; i++) {
        std::string log = console_seed(rng);
        check_serial(i % 2 ? mutate(rng, log) : log);
        // Joining the log to itself with ":" makes sure the env reader gets a key separator before
        // the mutation.
        check_env(i % 2 ? random_bytes(rng, 2000) : mutate(rng, log + ":" + log));
        if (HasFatalFailure())
            return;
    }
    for (int i = 0; i < 3000; i++) {
        std::string text = random_bytes(rng, 40);
        std::string esc = escaped(text);
        EXPECT_TRUE(is_json_string(esc)) << esc;
    }
}

} // namespace
