#pragma once
// Reader of the engine's JSON requests: one pass, strings referenced in place in a writable copy
// of the text, no escape sequences. Complaints go to the log at level 2.
#include <cstdint>

enum {
    TARN_JSON_NUMBER = 0,
    TARN_JSON_STRING = 1,
    TARN_JSON_BOOL = 2,
    TARN_JSON_ARRAY = 3,
    TARN_JSON_OBJECT = 4,
    TARN_JSON_NULL = 5,
};

struct tarn_json_node {
    tarn_json_node *prev;
    tarn_json_node *next;
    tarn_json_node *child;
    uint32_t type;
    union {
        uint64_t num;
        char *str;
    } value;
    char *name;
};

// Containers nested deeper than this are refused, so a hostile text cannot exhaust the stack.
const int TARN_JSON_MAX_DEPTH = 512;

// Parses the value beginning at pos (after optional blanks) into node. Returns 0 on success, 1 on
// failure; *end points just past the value, or where parsing stopped.
int tarn_json_parse_value(char *copy, const char *text, tarn_json_node *node, const char *pos, const char **end);
// Reads the string whose opening quote is at pos into node.
int tarn_json_parse_string(char *copy, const char *text, tarn_json_node *node, const char *pos, const char **end);

// First number member named key in the chain: low 32 bits into *out, 0; otherwise logs and returns 2.
int tarn_json_get_uint(tarn_json_node *list, const char *key, uint32_t *out);
// First string member named key in the chain, or null (logged unless the chain is null).
const char *tarn_json_get_string_ex(tarn_json_node *list, const char *key);
// Frees every node of the chain and, first, each node's children. Strings belong to the copy.
void tarn_json_free(tarn_json_node *list);
