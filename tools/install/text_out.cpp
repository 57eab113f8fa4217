#include "text_out.h"

#include <cstdint>
#include <cstring>

namespace {

// Length of the well-formed UTF-8 sequence at p (1 to 4) and its code point, or 0 when the bytes
// there are no such sequence (a stray continuation byte, a cut sequence, an overlong form, a
// surrogate, a value beyond U+10FFFF).
int utf8_sequence(const unsigned char *p, uint32_t *cp)
{
    unsigned char c = p[0];
    int len;
    uint32_t v, min;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2, v = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, v = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, v = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    for (int i = 1; i < len; i++) {
        if ((p[i] & 0xC0) != 0x80) // also stops at the terminating NUL
            return 0;
        v = (v << 6) | (p[i] & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    *cp = v;
    return len;
}

bool is_control(uint32_t cp)
{
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
}

} // namespace

void inst_json_string(FILE *out, const char *text)
{
    fputc('"', out);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p) {
        uint32_t cp = 0;
        int len = utf8_sequence(p, &cp);
        if (len == 0) {
            fputs("\\ufffd", out); // a byte that is no UTF-8 stands for itself no more
            p++;
            continue;
        }
        if (cp == '"' || cp == '\\')
            fprintf(out, "\\%c", static_cast<char>(cp));
        else if (is_control(cp))
            fprintf(out, "\\u%04x", static_cast<unsigned>(cp));
        else
            fwrite(p, 1, static_cast<size_t>(len), out);
        p += len;
    }
    fputc('"', out);
}

void inst_printable(char *out, size_t outlen, const char *text)
{
    if (outlen == 0)
        return;
    size_t o = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p) {
        uint32_t cp = 0;
        int len = utf8_sequence(p, &cp);
        if (len == 0 || is_control(cp)) {
            if (o + 1 >= outlen)
                break;
            out[o++] = '?';
            p += len == 0 ? 1 : len;
            continue;
        }
        // A character that does not fit whole is left out, never cut in the middle.
        if (o + static_cast<size_t>(len) >= outlen)
            break;
        memcpy(out + o, p, static_cast<size_t>(len));
        o += static_cast<size_t>(len);
        p += len;
    }
    out[o] = '\0';
}
