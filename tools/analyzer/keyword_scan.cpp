#include "keyword_scan.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Texts shorter than this are looked at position by position: copying them for the vector pass
// costs more.
const size_t SIFT_SHORTEST = 12;

uint32_t first_three(const char *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));   // the fourth byte is masked off; the caller keeps it readable
    return v & 0xFFFFFFu;
}

uint32_t slot_of(uint32_t three)
{
    return (three * 0x9E3779B1u) >> 16;
}

bool is_letter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_word_byte(unsigned char c)
{
    return is_letter(c) || (c >= '0' && c <= '9') || c == '_';
}

int add_keyword(keyword_table *t, const char *word, bool whole_word)
{
    size_t len = strlen(word);
    for (size_t i = 0; i < t->count; i++)
        if (t->whole_word[i] == whole_word && strcmp(t->words[i], word) == 0)
            return static_cast<int>(i);
    if (len < KEYWORD_MIN_LEN || len > KEYWORD_MAX_LEN || t->count >= KEYWORD_MAX)
        return -1;
    t->words[t->count] = word;
    t->lengths[t->count] = static_cast<uint8_t>(len);
    t->whole_word[t->count] = whole_word;
    if (len > t->longest)
        t->longest = len;
    return static_cast<int>(t->count++);
}

// Marks every keyword that starts at text[i]; i + KEYWORD_MIN_LEN <= len.
__attribute__((always_inline)) inline void match_at(const keyword_table *t, const char *text, size_t len, size_t i, keyword_bits *found)
{
    uint32_t slot = slot_of(first_three(text + i));
    if (!((t->filter[slot / 64] >> (slot % 64)) & 1))
        return;
    for (unsigned link = t->slot_first[slot]; link != 0; link = t->slot_next[link - 1]) {
        unsigned w = link - 1;
        size_t n = t->lengths[w];
        if (n > len - i || memcmp(text + i, t->words[w], n) != 0)
            continue;
        if (t->whole_word[w] &&
            ((i > 0 && is_word_byte(static_cast<unsigned char>(text[i - 1]))) ||
             (i + n < len && is_letter(static_cast<unsigned char>(text[i + n])))))
            continue;
        keyword_bits_set(found, static_cast<int>(w));
    }
}

__attribute__((always_inline)) inline void scan_each_position(const keyword_table *t, const char *text, size_t len,
                                                              keyword_bits *found)
{
    size_t last = len - KEYWORD_MIN_LEN;
    for (size_t i = 0; i <= last; i++)
        match_at(t, text, len, i, found);
}

int popcount16(unsigned v)
{
    return __builtin_popcount(v & 0xFFFFu);
}

// Byte halves a group accepts at each place, one bit per value: low, then high.
struct group_halves {
    unsigned low[KEYWORD_GROUP_BYTES];
    unsigned high[KEYWORD_GROUP_BYTES];
};

// How many byte strings the group lets through with the keyword added (or as it is: word null).
// Past a keyword's end every byte may follow.
unsigned long group_size(const group_halves &g, const char *word, size_t len)
{
    unsigned long size = 1;
    for (size_t j = 0; j < KEYWORD_GROUP_BYTES; j++) {
        unsigned low = g.low[j], high = g.high[j];
        if (word && j < len) {
            unsigned char c = static_cast<unsigned char>(word[j]);
            low |= 1u << (c & 15);
            high |= 1u << (c >> 4);
        } else if (word) {
            low = high = 0xFFFF;
        }
        size *= static_cast<unsigned long>(popcount16(low) * popcount16(high));
    }
    return size;
}

// Puts every keyword, in byte order, into the group that grows least by it, so that keywords with
// like first bytes share a group and each group lets few strings through.
void build_groups(keyword_table *t)
{
    size_t order[KEYWORD_MAX];
    for (size_t i = 0; i < t->count; i++) {
        size_t k = i;
        for (; k > 0 && strcmp(t->words[order[k - 1]], t->words[i]) > 0; k--)
            order[k] = order[k - 1];
        order[k] = i;
    }
    group_halves groups[KEYWORD_GROUPS] = {};
    bool used[KEYWORD_GROUPS] = {};
    for (size_t o = 0; o < t->count; o++) {
        size_t w = order[o];
        size_t best = 0;
        unsigned long best_growth = ~0ul;
        for (size_t g = 0; g < KEYWORD_GROUPS; g++) {
            unsigned long before = used[g] ? group_size(groups[g], nullptr, 0) : 0;
            unsigned long growth = group_size(groups[g], t->words[w], t->lengths[w]) - before;
            if (growth < best_growth) {
                best_growth = growth;
                best = g;
            }
        }
        used[best] = true;
        for (size_t j = 0; j < KEYWORD_GROUP_BYTES; j++) {
            if (j < t->lengths[w]) {
                unsigned char c = static_cast<unsigned char>(t->words[w][j]);
                groups[best].low[j] |= 1u << (c & 15);
                groups[best].high[j] |= 1u << (c >> 4);
            } else {
                groups[best].low[j] = groups[best].high[j] = 0xFFFF;
            }
        }
    }
    memset(t->low_half, 0, sizeof(t->low_half));
    memset(t->high_half, 0, sizeof(t->high_half));
    for (size_t g = 0; g < KEYWORD_GROUPS; g++)
        for (size_t j = 0; j < KEYWORD_GROUP_BYTES; j++)
            for (unsigned v = 0; v < 16; v++) {
                if ((groups[g].low[j] >> v) & 1)
                    t->low_half[j][v] |= static_cast<uint8_t>(1u << g);
                if ((groups[g].high[j] >> v) & 1)
                    t->high_half[j][v] |= static_cast<uint8_t>(1u << g);
            }
}

#if defined(__x86_64__)

bool processor_shuffles()
{
    return __builtin_cpu_supports("ssse3");
}

// Bit p set: position p of the sixteen at block may start a keyword. block[0, 16 + 2) is read.
__attribute__((target("ssse3"), always_inline)) inline unsigned sift_block(const __m128i (&low)[3],
                                                                           const __m128i (&high)[3],
                                                                           const char *block)
{
    static_assert(KEYWORD_GROUP_BYTES == 3, "one step per place");
    const __m128i halves = _mm_set1_epi8(0x0F);
    __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block));
    __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 1));
    __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 2));
    __m128i p0 = _mm_and_si128(_mm_shuffle_epi8(low[0], _mm_and_si128(b0, halves)),
                               _mm_shuffle_epi8(high[0], _mm_and_si128(_mm_srli_epi16(b0, 4), halves)));
    __m128i p1 = _mm_and_si128(_mm_shuffle_epi8(low[1], _mm_and_si128(b1, halves)),
                               _mm_shuffle_epi8(high[1], _mm_and_si128(_mm_srli_epi16(b1, 4), halves)));
    __m128i p2 = _mm_and_si128(_mm_shuffle_epi8(low[2], _mm_and_si128(b2, halves)),
                               _mm_shuffle_epi8(high[2], _mm_and_si128(_mm_srli_epi16(b2, 4), halves)));
    __m128i pass = _mm_and_si128(_mm_and_si128(p0, p1), p2);
    return ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(pass, _mm_setzero_si128()))) & 0xFFFFu;
}

__attribute__((target("ssse3"))) void scan_sifted(const keyword_table *t, const char *text, size_t len,
                                                   keyword_bits *found)
{
    __m128i low[3], high[3];
    for (size_t j = 0; j < 3; j++) {
        low[j] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t->low_half[j]));
        high[j] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t->high_half[j]));
    }
    const size_t last = len - KEYWORD_MIN_LEN;   // the last position a keyword can start at
    if (last < 15) {
        // Fewer than sixteen positions: a copy padded with zero bytes.
        char copy[16 + KEYWORD_GROUP_BYTES] = {};
        memcpy(copy, text, len);
        unsigned pass = sift_block(low, high, copy) & ((2u << last) - 1);
        for (; pass != 0; pass &= pass - 1)
            match_at(t, text, len, static_cast<size_t>(__builtin_ctz(pass)), found);
        return;
    }
    // Whole blocks: all sixteen positions can start a keyword, and every byte read is in the text.
    size_t i = 0;
    for (; i + 15 <= last; i += 16) {
        unsigned pass = sift_block(low, high, text + i);
        for (; pass != 0; pass &= pass - 1)
            match_at(t, text, len, i + static_cast<size_t>(__builtin_ctz(pass)), found);
    }
    if (i > last)
        return;
    // The rest: the block that ends at the last position, without the positions already seen.
    size_t start = last - 15;
    unsigned pass = sift_block(low, high, text + start) & ~((1u << (i - start)) - 1);
    for (; pass != 0; pass &= pass - 1)
        match_at(t, text, len, start + static_cast<size_t>(__builtin_ctz(pass)), found);
}

#else

bool processor_shuffles()
{
    return false;
}

void scan_sifted(const keyword_table *t, const char *text, size_t len, keyword_bits *found)
{
    scan_each_position(t, text, len, found);
}

#endif

} // namespace

int keyword_table_add(keyword_table *t, const char *word)
{
    return add_keyword(t, word, false);
}

int keyword_table_add_word(keyword_table *t, const char *word)
{
    return add_keyword(t, word, true);
}

void keyword_table_finish_sifted(keyword_table *t, bool sift)
{
    memset(t->filter, 0, sizeof(t->filter));
    memset(t->slot_first, 0, sizeof(t->slot_first));
    // Chained in reverse, so each slot lists its keywords in the order they were added.
    for (size_t i = t->count; i-- > 0;) {
        char head[4] = {t->words[i][0], t->words[i][1], t->words[i][2], 0};
        uint32_t slot = slot_of(first_three(head));
        t->filter[slot / 64] |= uint64_t(1) << (slot % 64);
        t->slot_next[i] = t->slot_first[slot];
        t->slot_first[slot] = static_cast<uint8_t>(i + 1);
    }
    build_groups(t);
    t->sift = sift && processor_shuffles();
}

void keyword_table_finish(keyword_table *t)
{
    keyword_table_finish_sifted(t, true);
}

void keyword_table_scan(const keyword_table *t, const char *text, size_t len, keyword_bits *found)
{
    if (len < KEYWORD_MIN_LEN)
        return;
    if (t->sift && len >= SIFT_SHORTEST)
        scan_sifted(t, text, len, found);
    else
        scan_each_position(t, text, len, found);
}
