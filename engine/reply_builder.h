#pragma once
// Assembles the engine's built reply objects in a fixed area: "{", members separated by commas, "}".
// Texts are inserted as they are. Running out of room marks the result as overflowed.
#include <cstddef>
#include <cstdint>

struct tarn_reply_builder {
    char *buf;
    size_t cap;
    size_t len;
    bool overflow;
};

void tarn_reply_init(tarn_reply_builder *b, char *buf, size_t cap);
void tarn_reply_raw(tarn_reply_builder *b, const char *text);
void tarn_reply_string(tarn_reply_builder *b, const char *name, const char *value);
void tarn_reply_number(tarn_reply_builder *b, const char *name, uint64_t value);
void tarn_reply_bool(tarn_reply_builder *b, const char *name, bool value);
// Drops a trailing comma (if any) and appends the closing character.
void tarn_reply_close(tarn_reply_builder *b, char closing);
