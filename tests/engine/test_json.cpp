/*
 * Checks the JSON reader through a small wrapper that parses a text, records the return code and
 * stop position, and frees the tree afterwards. Fixed tables pin down which texts are accepted and
 * the exact log messages of rejected ones, since callers get no other detail than 0 or 1. Further
 * tests cover the tree links and typed getters, number overflow, the nesting limit, and damaged
 * input.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "log_capture.h"

namespace {

// Parses text the way the dispatcher does and keeps the tree and its copy alive for the test.
struct Parsed {
    // The parser reads text and places strings in the writable copy, so both must outlive the
    // tree; strings fetched from it are invalid once this object is gone. The root is zeroed
    // before parsing and owned here, and is freed even when parsing failed partway. stop is the
    // offset in text where parsing ended.
    explicit Parsed(const std::string &t) : text(t), copy(t)
    {
        root = static_cast<tarn_json_node *>(calloc(1, sizeof(tarn_json_node)));
        const char *end = nullptr;
        rc = tarn_json_parse_value(&copy[0], text.c_str(), root, text.c_str(), &end);
        stop = end - text.c_str();
    }
    ~Parsed() { tarn_json_free(root); }
    std::string text;
    std::string copy;
    tarn_json_node *root;
    int rc;
    long stop;
};

} // namespace

TEST(JsonReader, AcceptsAndRejects)
{
    // The number in "Invalid json data" is the code of the offending byte: 44 is a comma, 84 is T,
    // 0 is the end of the text. Text after the first complete value is ignored, and bytes from
    // 0x80 up are skipped between tokens. Escapes are not understood, so a backslash before a
    // quote does not keep the string open. Every enclosing level adds its own "array child" line,
    // objects included: x inside three arrays gives three.
    struct Case {
        const char *text;
        int rc;
        const char *log; // messages expected in the log, in order
    } cases[] = {
        {"{}", 0, ""},
        {"{ \t\r\n }", 0, ""},
        {"[ ]", 0, ""},
        {"{\"a\":1,\"b\":\"x\",\"c\":[1,2,{\"d\":null}],\"e\":true,\"f\":false}", 0, ""},
        {"{} trailing letters", 0, ""},
        {"\x80{\"a\":\xff 1}", 0, ""},
        {"", 1, "Invalid json data 0.\n"},
        {"   ", 1, "Invalid json data 0.\n"},
        {"[1,,2]", 1, "Invalid json data 44.\nFailed to parse array child.\n"},
        {"TRUE", 1, "Invalid json data 84.\n"},
        {"+1", 1, "Invalid json data 43.\n"},
        {"tru", 1, "Invalid json data 116.\n"},
        {"{\"a\":1.5}", 1, ""},
        {"{\"a\" 1}", 1, ""},
        {"{\"a\":\"x\\\"y\"}", 1, ""},
        {"{\"a\":-}", 1, "Failed to parse json number -}.\nFailed to parse array child.\n"},
        {"{\"a\":\"open}", 1, "Invalid string \"open}.\nFailed to parse array child.\n"},
        {"{a:1}", 1, "Failed to parse array child.\n"},
        {"[1 2]", 1, ""},
        {"[[1],[2,[3,x]]]", 1, "Invalid json data 120.\nFailed to parse array child.\nFailed to parse array child.\nFailed to parse array child.\n"},
    };
    for (const Case &c : cases) {
        // A new capture per row keeps the messages of earlier rows out of the comparison.
        LogCapture log;
        Parsed p(c.text);
        EXPECT_EQ(p.rc, c.rc) << c.text;
        EXPECT_EQ(log.messages(), c.log) << c.text;
    }
}

TEST(JsonReader, TreeShapeAndGetters)
{
    LogCapture log;
    Parsed p("{\"a\":1,\"a\":2,\"neg\":-1,\"big\":4294967296,\"flag\":true,\"q\":\"7\",\"s\":\"x\\y\xc3\xa9\"}");
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.root->type, static_cast<uint32_t>(TARN_JSON_OBJECT));
    // The getters take the first member of the list, not the object node itself.
    tarn_json_node *m = p.root->child;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->prev, nullptr);
    EXPECT_EQ(m->next->prev, m);
    // A negative number is stored as its 64-bit two's complement, so -1 becomes 2^64 - 1.
    EXPECT_EQ(m->next->next->value.num, 18446744073709551615ull);

    uint32_t v = 99;
    // With duplicate keys the first match wins. The getter keeps only the low 32 bits: -1 reads as
    // 4294967295, and 4294967296, which is 2^32, reads as 0.
    EXPECT_EQ(tarn_json_get_uint(m, "a", &v), 0);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(tarn_json_get_uint(m, "neg", &v), 0);
    EXPECT_EQ(v, 4294967295u);
    EXPECT_EQ(tarn_json_get_uint(m, "big", &v), 0);
    EXPECT_EQ(v, 0u);
    // A member of the wrong type counts as not found: the result is 2 and the output variable
    // keeps its value.
    v = 5;
    EXPECT_EQ(tarn_json_get_uint(m, "flag", &v), 2);
    EXPECT_EQ(tarn_json_get_uint(m, "q", &v), 2);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(tarn_json_get_string_ex(m, "a"), nullptr);
    EXPECT_STREQ(tarn_json_get_string_ex(m, "q"), "7");
    EXPECT_STREQ(tarn_json_get_string_ex(m, "s"), "x\\y\xc3\xa9");
    // Strings live in the copy, never in the caller's text.
    const char *s = tarn_json_get_string_ex(m, "s");
    EXPECT_TRUE(s >= p.copy.data() && s < p.copy.data() + p.copy.size());
    EXPECT_EQ(log.messages(), "Key flag is not found in json data.\nKey q is not found in json data.\n"
                              "Key a is not found in json data.\n");

    log.clear();
    Parsed empty("{}");
    EXPECT_EQ(empty.root->child, nullptr);
    // An empty object has a null member list, which both getters must accept. The two lookups
    // together leave just one log line.
    EXPECT_EQ(tarn_json_get_uint(empty.root->child, "x", &v), 2);
    EXPECT_EQ(tarn_json_get_string_ex(empty.root->child, "x"), nullptr);
    EXPECT_EQ(log.messages(), "Key x is not found in json data.\n");
}

TEST(JsonReader, HugeNumberSaturates)
{
    // 23 digits exceed 64 bits, and the value stops at 2^64 - 1 instead of wrapping.
    Parsed p("[99999999999999999999999]");
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.root->child->value.num, 18446744073709551615ull);
}

TEST(JsonReader, DeepNestingFailsWithoutExhaustingTheStack)
{
    LogCapture log;
    std::string deep(200000, '[');
    Parsed p(deep);
    EXPECT_EQ(p.rc, 1);
    EXPECT_NE(log.messages().find("Json data nested too deeply.\n"), std::string::npos);

    // The limit is inclusive: exactly TARN_JSON_MAX_DEPTH nested arrays still parse.
    std::string ok_depth = std::string(TARN_JSON_MAX_DEPTH, '[') + std::string(TARN_JSON_MAX_DEPTH, ']');
    Parsed q(ok_depth);
    EXPECT_EQ(q.rc, 0);
}

// Truncations and random mutations of valid requests must never crash, leak or read past the text;
// the sanitizer pass of the suite is what checks this.
TEST(JsonReader, TruncatedAndRandomTextsAreSafe)
{
    LogCapture log;
    const std::string base =
        "{\"method\":\"install\",\"disk\":\"sdb\",\"reserve_space\":\"0\",\"partstyle\":1,\"list\":[1,[2,{\"x\":null}]],"
        "\"secure_boot\":true,\"align_4kb\":-3}";
    // The outer brace closes only at the last character, so every shorter prefix, the empty one
    // included, must fail.
    for (size_t n = 0; n <= base.size(); n++) {
        Parsed p(base.substr(0, n));
        EXPECT_EQ(p.rc, n == base.size() ? 0 : 1) << n;
        EXPECT_GE(p.stop, 0);
        EXPECT_LE(p.stop, static_cast<long>(n));
    }
    // A fixed seed makes a failing text reproducible.
    std::mt19937 rng(12345);
    const char alphabet[] = "{}[],:\"-0123456789 truefalsn\x80\xff\\";
    for (int i = 0; i < 3000; i++) {
        std::string t = base;
        int edits = 1 + static_cast<int>(rng() % 8);
        // Erasing can empty the text, and the modulo below would then divide by zero.
        for (int e = 0; e < edits && !t.empty(); e++) {
            size_t at = rng() % t.size();
            switch (rng() % 3) {
            case 0: t[at] = alphabet[rng() % (sizeof(alphabet) - 1)]; break;
            case 1: t.erase(at, 1); break;
            default: t.insert(at, 1, alphabet[rng() % (sizeof(alphabet) - 1)]); break;
            }
        }
        // A mutated text may still be valid, so only the range of the return code and the stop
        // position can be checked.
        Parsed p(t);
        EXPECT_TRUE(p.rc == 0 || p.rc == 1);
        EXPECT_LE(p.stop, static_cast<long>(t.size()));
    }
}
