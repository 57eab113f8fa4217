#include "keyword_scan.h"

#include <cstring>

namespace {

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

} // namespace

int keyword_table_add(keyword_table *t, const char *word)
{
    return add_keyword(t, word, false);
}

int keyword_table_add_word(keyword_table *t, const char *word)
{
    return add_keyword(t, word, true);
}

void keyword_table_finish(keyword_table *t)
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
}

void keyword_table_scan(const keyword_table *t, const char *text, size_t len, keyword_bits *found)
{
    if (len < KEYWORD_MIN_LEN)
        return;
    size_t last = len - KEYWORD_MIN_LEN;
    for (size_t i = 0; i <= last; i++) {
        uint32_t slot = slot_of(first_three(text + i));
        if (!((t->filter[slot / 64] >> (slot % 64)) & 1))
            continue;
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
}
