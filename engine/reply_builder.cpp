/*
 * Appends pieces of text to a buffer the caller owns, with tarn_reply_raw checking the room and
 * keeping the text terminated. Each member writer leaves a comma behind, and tarn_reply_close
 * takes the last one back. Overflow sticks until the next init, so the flag can be checked once at
 * the end.
 */
#include "reply_builder.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

void tarn_reply_init(tarn_reply_builder *b, char *buf, size_t cap)
{
    b->buf = buf;
    b->cap = cap;
    b->len = 0;
    b->overflow = cap == 0;
    if (cap > 0)
        buf[0] = '\0';
}

void tarn_reply_raw(tarn_reply_builder *b, const char *text)
{
    size_t n = strlen(text);
    // The 1 is the terminator: with cap 8 and len 5, two characters fit and three overflow,
    // copying nothing.
    if (b->overflow || b->len + n + 1 > b->cap) {
        b->overflow = true;
        return;
    }
    memcpy(b->buf + b->len, text, n + 1);
    b->len += n;
}

void tarn_reply_string(tarn_reply_builder *b, const char *name, const char *value)
{
    tarn_reply_raw(b, "\"");
    tarn_reply_raw(b, name);
    tarn_reply_raw(b, "\":\"");
    tarn_reply_raw(b, value);
    tarn_reply_raw(b, "\",");
}

void tarn_reply_number(tarn_reply_builder *b, const char *name, uint64_t value)
{
    char num[32];
    snprintf(num, sizeof(num), "%" PRIu64, value);
    tarn_reply_raw(b, "\"");
    tarn_reply_raw(b, name);
    tarn_reply_raw(b, "\":");
    tarn_reply_raw(b, num);
    tarn_reply_raw(b, ",");
}

void tarn_reply_bool(tarn_reply_builder *b, const char *name, bool value)
{
    tarn_reply_raw(b, "\"");
    tarn_reply_raw(b, name);
    tarn_reply_raw(b, "\":");
    tarn_reply_raw(b, value ? "true," : "false,");
}

void tarn_reply_close(tarn_reply_builder *b, char closing)
{
    // Turns {"a":1, into {"a":1} while a lone { keeps its brace.
    if (!b->overflow && b->len > 0 && b->buf[b->len - 1] == ',')
        b->buf[--b->len] = '\0';
    char tail[2] = {closing, '\0'};
    tarn_reply_raw(b, tail);
}
