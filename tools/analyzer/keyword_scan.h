#pragma once
// Finds which of a fixed set of short keywords occur in a piece of text, in one pass over it.
// Every keyword is 3 to 32 bytes long; a set holds at most 128 of them.
#include <cstddef>
#include <cstdint>

enum { KEYWORD_MAX = 128, KEYWORD_MIN_LEN = 3, KEYWORD_MAX_LEN = 32, KEYWORD_HASH_SLOTS = 1 << 16 };
// The vector pass: the keywords fall into this many groups; for each of a keyword's first
// KEYWORD_GROUP_BYTES bytes, a group accepts the bytes whose low and high halves occur at that
// place in one of its keywords.
enum { KEYWORD_GROUPS = 8, KEYWORD_GROUP_BYTES = 3 };

// One bit per keyword of a table, by the index keyword_table_add handed back.
struct keyword_bits {
    uint64_t word[KEYWORD_MAX / 64];
};

struct keyword_table {
    const char *words[KEYWORD_MAX];
    uint8_t lengths[KEYWORD_MAX];
    bool whole_word[KEYWORD_MAX];   // matched only as a word (see keyword_table_add_word)
    size_t count;
    size_t longest;
    // A bit per hash slot of a keyword's first three bytes; only positions whose three bytes hit
    // a set bit are compared with the keywords of that slot, a chain of indexes plus one.
    uint64_t filter[KEYWORD_HASH_SLOTS / 64];
    uint8_t slot_first[KEYWORD_HASH_SLOTS];
    uint8_t slot_next[KEYWORD_MAX];
    // Before that, where the processor has byte shuffles, sixteen positions at a time are sifted
    // by groups: bit g of low_half[j][v] is set when a keyword of group g has a byte with low half
    // v at place j, high_half[j] likewise; a position passes when, for every place, some group
    // has both halves of the byte there.
    uint8_t low_half[KEYWORD_GROUP_BYTES][16];
    uint8_t high_half[KEYWORD_GROUP_BYTES][16];
    bool sift;   // the vector pass is used
};

// Index of word in the table, adding it when it is new; -1 when it does not fit the limits above.
// The word must stay valid as long as the table is used.
int keyword_table_add(keyword_table *table, const char *word);
// The same for a keyword that is a word of its own: it matches only where no letter, digit or "_"
// stands before it and no letter after it ("ast" in "ast 0000:00:02.0" but not in "Fast"; "ata"
// in "ata1:" and "ata_piix" but not in "data"). A word and the same text as a plain keyword are
// two entries.
int keyword_table_add_word(keyword_table *table, const char *word);
// Builds the lookup tables; to be called once after the last keyword_table_add.
void keyword_table_finish(keyword_table *table);
// The same, choosing whether the vector pass is used (it is used only where the processor has
// it): the tests compare both ways.
void keyword_table_finish_sifted(keyword_table *table, bool sift);

// Sets in found the bit of every keyword that occurs in text[0, len). text[len] must be readable
// (a terminator or any other byte); it is never matched.
void keyword_table_scan(const keyword_table *table, const char *text, size_t len, keyword_bits *found);

inline bool keyword_bits_any(const keyword_bits &a, const keyword_bits &mask)
{
    for (size_t i = 0; i < KEYWORD_MAX / 64; i++)
        if (a.word[i] & mask.word[i])
            return true;
    return false;
}

inline bool keyword_bits_has(const keyword_bits &a, int index)
{
    return (a.word[index / 64] >> (index % 64)) & 1;
}

inline void keyword_bits_set(keyword_bits *a, int index)
{
    a->word[index / 64] |= uint64_t(1) << (index % 64);
}
