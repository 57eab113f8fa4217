/*
 * Parses JSON by recursive descent into a tree of nodes and looks up members in it by name. The
 * text exists twice: scanning runs over text, while copy, which has the same offsets, receives the
 * terminators that turn its strings into C strings. Nodes point into copy, so it must outlive
 * them. parse_value chooses a parser by the first character; containers call it again through an
 * item parser for each element or member. Nodes are linked before they are filled, so after a
 * failure the part already built still hangs from the root and tarn_json_free can release it.
 */
#include "json.h"

#include <cstdlib>
#include <cstring>

#include "log.h"

namespace {

// Blanks between tokens: every byte 0x01..0x20 and every byte 0x80..0xFF.
const char *skip_blanks(const char *p)
{
    // The cast makes bytes from 0x80 up negative, and so blank, whether or not plain char is
    // signed. The terminator is also below 0x21 and needs its own test, or the scan would leave
    // the text.
    while (*p != '\0' && static_cast<signed char>(*p) < 0x21)
        p++;
    return p;
}

tarn_json_node *new_node()
{
    // Zeroed memory matters: the links and the name stay null until set, and the lookups and
    // tarn_json_free rely on that.
    tarn_json_node *n = static_cast<tarn_json_node *>(calloc(1, sizeof(tarn_json_node)));
    if (!n)
        tarnwick_syslog(2, "Failed to alloc memory for json.");
    return n;
}

int parse_value(char *copy, const char *text, tarn_json_node *node, const char *pos, const char **end, int depth);

int parse_number(tarn_json_node *node, const char *pos, const char **end)
{
    // strtoull would also accept leading blanks or a plus sign, so a digit is required first. It
    // stops at the first other character: for 1.5 the value is 1 and *end is at the point, which
    // an enclosing container then refuses.
    const char *digits = (*pos == '-') ? pos + 1 : pos;
    if (*digits < '0' || *digits > '9') {
        *end = pos;
        tarnwick_syslog(2, "Failed to parse json number %s.\n", pos);
        return 1;
    }
    char *stop = nullptr;
    node->type = TARN_JSON_NUMBER;
    node->value.num = strtoull(pos, &stop, 10);
    *end = stop;
    return 0;
}

// One element of an array: a value, with the array's complaint when it fails.
int parse_element(char *copy, const char *text, tarn_json_node *node, const char *p, const char **end, int depth)
{
    if (parse_value(copy, text, node, p, end, depth + 1) != 0) {
        tarnwick_syslog(2, "Failed to parse array child.\n");
        return 1;
    }
    return 0;
}

// Key, colon and value of one object member. A missing colon fails without a complaint of its own.
int parse_member(char *copy, const char *text, tarn_json_node *member, const char *p, const char **end, int depth)
{
    if (tarn_json_parse_string(copy, text, member, p, end) != 0) {
        tarnwick_syslog(2, "Failed to parse array child.\n");
        return 1;
    }
    // The key is parsed into the node's value and moved to name, because the member's real value
    // is about to be stored in the same union.
    member->name = member->value.str;
    member->value.num = 0;
    p = skip_blanks(*end);
    if (*p != ':') {
        *end = p;
        return 1;
    }
    return parse_element(copy, text, member, skip_blanks(p + 1), end, depth);
}

// Lets arrays and objects share one loop: parse_element reads a bare value, parse_member a key and
// colon before it.
typedef int (*item_parser)(char *copy, const char *text, tarn_json_node *node, const char *p, const char **end,
                           int depth);

// An array or an object: items separated by commas up to the closing bracket, each in its own node
// chained below node->child in the order of the text.
int parse_container(char *copy, const char *text, tarn_json_node *node, const char *pos, const char **end, int depth,
                    uint32_t type, char closing, item_parser parse_item)
{
    *end = pos;
    node->type = type;
    const char *p = skip_blanks(pos + 1);
    if (*p == closing) {
        *end = p + 1;
        return 0;
    }
    tarn_json_node *last = nullptr;
    for (;;) {
        tarn_json_node *n = new_node();
        if (!n) {
            *end = p;
            return 1;
        }
        // Linked in before it is parsed, so a node whose item fails is still freed with the tree.
        if (last) {
            n->prev = last;
            last->next = n;
        } else {
            node->child = n;
        }
        last = n;
        if (parse_item(copy, text, n, p, end, depth) != 0)
            return 1;
        p = skip_blanks(*end);
        if (*p != ',')
            break;
        // After a comma another item must follow: in "[1,]" the next parse meets the bracket and
        // fails.
        p = skip_blanks(p + 1);
    }
    *end = p;
    // Neither a comma nor the right bracket, as in "[1 2]" or a text that ends early, is a
    // failure, with *end at that character.
    if (*p != closing)
        return 1;
    *end = p + 1;
    return 0;
}

int parse_value(char *copy, const char *text, tarn_json_node *node, const char *pos, const char **end, int depth)
{
    const char *p = skip_blanks(pos);
    *end = p;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"')
        return tarn_json_parse_string(copy, text, node, p, end);
    if (c == '-' || (c >= '0' && c <= '9'))
        return parse_number(node, p, end);
    if (c == '[' || c == '{') {
        // The outermost container has depth 0 and parse_element adds one per level, so 512 nested
        // containers pass and the next is refused.
        if (depth >= TARN_JSON_MAX_DEPTH) {
            tarnwick_syslog(2, "Json data nested too deeply.\n");
            return 1;
        }
        if (c == '[')
            return parse_container(copy, text, node, p, end, depth, TARN_JSON_ARRAY, ']', parse_element);
        return parse_container(copy, text, node, p, end, depth, TARN_JSON_OBJECT, '}', parse_member);
    }
    if (c == 't' && strncmp(p, "true", 4) == 0) {
        node->type = TARN_JSON_BOOL;
        node->value.num = 1;
        *end = p + 4;
        return 0;
    }
    if (c == 'f' && strncmp(p, "false", 5) == 0) {
        node->type = TARN_JSON_BOOL;
        node->value.num = 0;
        *end = p + 5;
        return 0;
    }
    if (c == 'n' && strncmp(p, "null", 4) == 0) {
        node->type = TARN_JSON_NULL;
        node->value.num = 0;
        *end = p + 4;
        return 0;
    }
    tarnwick_syslog(2, "Invalid json data %u.\n", static_cast<unsigned>(c));
    return 1;
}

} // namespace

int tarn_json_parse_value(char *copy, const char *text, tarn_json_node *node, const char *pos, const char **end)
{
    return parse_value(copy, text, node, pos, end, 0);
}

int tarn_json_parse_string(char *copy, const char *text, tarn_json_node *node, const char *pos, const char **end)
{
    *end = pos;
    if (*pos != '"')
        return 1;
    // The next quote ends the string, even one behind a backslash, as there are no escapes.
    const char *close = strchr(pos + 1, '"');
    if (!close) {
        tarnwick_syslog(2, "Invalid string %s.\n", pos);
        return 1;
    }
    node->type = TARN_JSON_STRING;
    // In {"a":1} the opening quote is at offset 1 and the closing one at 3, so str is copy + 2 and
    // copy[3] becomes the terminator. text keeps its quote, so scanning is not cut short.
    node->value.str = copy + (pos + 1 - text);
    copy[close - text] = '\0';
    *end = close + 1;
    return 0;
}

int tarn_json_get_uint(tarn_json_node *list, const char *key, uint32_t *out)
{
    for (tarn_json_node *n = list; n; n = n->next) {
        // Only this chain is searched, not the children of its nodes. A member of the right name
        // but another type is passed over, so "5" in quotes does not count as a number.
        if (n->type == TARN_JSON_NUMBER && n->name && strcmp(n->name, key) == 0) {
            *out = static_cast<uint32_t>(n->value.num);
            return 0;
        }
    }
    tarnwick_syslog(2, "Key %s is not found in json data.\n", key);
    return 2;
}

const char *tarn_json_get_string_ex(tarn_json_node *list, const char *key)
{
    if (!list)
        return nullptr;
    for (tarn_json_node *n = list; n; n = n->next) {
        if (n->type == TARN_JSON_STRING && n->name && strcmp(n->name, key) == 0)
            return n->value.str;
    }
    tarnwick_syslog(2, "Key %s is not found in json data.\n", key);
    return nullptr;
}

void tarn_json_free(tarn_json_node *list)
{
    while (list) {
        tarn_json_node *next = list->next;
        // Recursion goes down one level per nested container while siblings are handled by the
        // loop, so a long array costs no stack.
        tarn_json_free(list->child);
        free(list);
        list = next;
    }
}
