// The keyword scanner against a plain search of every keyword at every position, on the
// classifier's own keyword set and on sets that crowd its groups, both with and without the
// vector pass. Each text sits in an allocation of exactly its length plus the one byte the scanner
// may read, so a read past it shows under the address sanitizer.
#include "keyword_scan.h"
#include "serial_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

bool letter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool word_byte(unsigned char c)
{
    return letter(c) || (c >= '0' && c <= '9') || c == '_';
}

// Which keywords occur, found the slow way.
keyword_bits plain_search(const keyword_table &t, const std::string &text)
{
    keyword_bits found = {};
    for (size_t w = 0; w < t.count; w++) {
        size_t n = t.lengths[w];
        for (size_t i = 0; i + n <= text.size(); i++) {
            if (text.compare(i, n, t.words[w]) != 0)
                continue;
            if (t.whole_word[w] && ((i > 0 && word_byte(static_cast<unsigned char>(text[i - 1]))) ||
                                    (i + n < text.size() && letter(static_cast<unsigned char>(text[i + n])))))
                continue;
            keyword_bits_set(&found, static_cast<int>(w));
            break;
        }
    }
    return found;
}

std::string names(const keyword_table &t, const keyword_bits &bits)
{
    std::string out;
    for (size_t w = 0; w < t.count; w++)
        if (keyword_bits_has(bits, static_cast<int>(w)))
            out += std::string(out.empty() ? "" : ", ") + (t.whole_word[w] ? "word " : "") + t.words[w];
    return out;
}

// Scans text from an allocation of its length plus the byte after it, which is set to after.
keyword_bits scan(const keyword_table &t, const std::string &text, char after)
{
    std::vector<char> bytes(text.begin(), text.end());
    bytes.push_back(after);
    std::unique_ptr<char[]> exact(new char[bytes.size()]);
    memcpy(exact.get(), bytes.data(), bytes.size());
    keyword_bits found = {};
    keyword_table_scan(&t, exact.get(), text.size(), &found);
    return found;
}

void expect_same(const keyword_table &t, const std::string &text, char after = '\0')
{
    keyword_bits want = plain_search(t, text);
    keyword_bits got = scan(t, text, after);
    EXPECT_EQ(names(t, got), names(t, want)) << "text (" << text.size() << " bytes): \"" << text << "\"";
}

// Texts of every length up to 80 with keywords at every place: at the start and the end, across
// the sixteen-byte steps, side by side, cut short by the end, beside letters, digits and "_".
std::vector<std::string> crafted_texts(const keyword_table &t)
{
    std::vector<std::string> texts;
    const char *fills[] = {"a", " ", "_", "0", "\xff", "x"};
    for (size_t w = 0; w < t.count; w++) {
        std::string word = t.words[w];
        for (const char *fill : fills) {
            for (size_t before : {size_t(0), size_t(1), size_t(13), size_t(14), size_t(15), size_t(16), size_t(31)}) {
                std::string pad;
                for (size_t i = 0; i < before; i++)
                    pad += fill;
                texts.push_back(pad + word);
                texts.push_back(pad + word + fill);
                texts.push_back(pad + word.substr(0, word.size() - 1));   // cut by the end
                texts.push_back(pad + word + word + pad);
            }
        }
    }
    return texts;
}

std::vector<std::string> random_texts(const keyword_table &t, unsigned seed, size_t count)
{
    std::mt19937 random(seed);
    std::vector<std::string> texts;
    for (size_t k = 0; k < count; k++) {
        size_t len = random() % 81;
        std::string text;
        while (text.size() < len) {
            unsigned pick = random() % 8;
            if (pick == 0) {
                // A keyword, whole or its start.
                std::string word = t.words[random() % t.count];
                text += word.substr(0, 1 + random() % word.size());
            } else if (pick == 1) {
                text += static_cast<char>(random() % 256);
            } else {
                text += "aAsS _0x:[d"[random() % 11];
            }
        }
        text.resize(len);
        texts.push_back(text);
    }
    return texts;
}

void check_table(const keyword_table &t, unsigned seed)
{
    for (const std::string &text : crafted_texts(t)) {
        expect_same(t, text);
        // The byte after the text is never part of a match, nor a letter that would end a word.
        expect_same(t, text, 'b');
    }
    for (const std::string &text : random_texts(t, seed, 10000))
        expect_same(t, text, static_cast<char>(seed));
}

TEST(KeywordScan, ClassifierKeywordsAsAPlainSearchFindsThem)
{
    keyword_table t = *serial_rules_table();
    for (bool sift : {true, false}) {
        SCOPED_TRACE(sift ? "with the vector pass" : "position by position");
        keyword_table_finish_sifted(&t, sift);
        check_table(t, sift ? 1 : 2);
    }
}

TEST(KeywordScan, CrowdedGroupsAndSharedStarts)
{
    // More keywords than groups with few distinct bytes, so that every group holds several whose
    // halves cross; keywords that start alike, one inside another, and words of three letters.
    static std::vector<std::string> words;
    words.clear();
    const char letters[] = "abqrAB";
    for (char a : letters)
        if (a)
            for (char b : letters)
                if (b)
                    words.push_back(std::string(1, a) + b + static_cast<char>(a ^ 0x10) + (a == b ? "!" : ""));
    words.push_back("abab");
    words.push_back("ababab");
    words.push_back("bab");
    words.push_back("q0_9");
    keyword_table t = {};
    for (size_t i = 0; i < words.size(); i++) {
        int index = i % 3 == 0 ? keyword_table_add_word(&t, words[i].c_str()) : keyword_table_add(&t, words[i].c_str());
        ASSERT_GE(index, 0) << words[i];
    }
    ASSERT_GT(t.count, size_t(KEYWORD_GROUPS) * 3);
    for (bool sift : {true, false}) {
        SCOPED_TRACE(sift ? "with the vector pass" : "position by position");
        keyword_table_finish_sifted(&t, sift);
        check_table(t, sift ? 3 : 4);
    }
}

TEST(KeywordScan, LimitsOfTheTable)
{
    keyword_table t = {};
    EXPECT_EQ(keyword_table_add(&t, "ab"), -1);   // shorter than three bytes
    EXPECT_EQ(keyword_table_add(&t, std::string(33, 'a').c_str()), -1);
    int first = keyword_table_add(&t, "abc");
    EXPECT_EQ(keyword_table_add(&t, "abc"), first);             // the same keyword again
    EXPECT_NE(keyword_table_add_word(&t, "abc"), first);        // the same text as a word
    static std::vector<std::string> many;
    many.clear();
    for (int i = 0; i < KEYWORD_MAX; i++)
        many.push_back("k" + std::to_string(1000 + i));
    int added = 0;
    for (const std::string &w : many)
        added += keyword_table_add(&t, w.c_str()) >= 0;
    EXPECT_EQ(added, KEYWORD_MAX - 2);   // two places were taken above
    keyword_table_finish(&t);
    expect_same(t, "k1000 k1125 k1126 abc");
}

} // namespace
