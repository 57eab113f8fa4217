/*
 * Writes untrusted text into markup by replacing special characters with entities and passing
 * through only well-formed UTF-8, with U+FFFD standing in for control characters and broken bytes.
 */
#include "report_markup.h"

#include <cstring>

namespace {

bool continuation(unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xBF)
{
    return c >= lo && c <= hi;
}

// Returns 0 for a malformed sequence. The narrower second-byte ranges reject overlong forms (E0,
// F0), surrogates (ED) and values above U+10FFFF (F4). A terminator fails continuation(), so a
// sequence cut off by the end of the text is never read past it.
size_t utf8_length(const unsigned char *p)
{
    unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        return continuation(p[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF)
        return continuation(p[1], c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) && continuation(p[2]) ? 3 : 0;
    if (c >= 0xF0 && c <= 0xF4)
        return continuation(p[1], c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) && continuation(p[2]) &&
                       continuation(p[3])
                   ? 4
                   : 0;
    return 0;
}

} // namespace

void markup_escape(FILE *f, const char *text)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p) {
        unsigned char c = *p;
        switch (c) {
        case '&': fputs("&amp;", f); break;
        case '<': fputs("&lt;", f); break;
        case '>': fputs("&gt;", f); break;
        case '"': fputs("&quot;", f); break;
        case '\'': fputs("&#39;", f); break;
        default:
            if (c < 0x20 || c == 0x7F) {
                fputs("\xEF\xBF\xBD", f);
            } else if (c >= 0x80) {
                size_t n = utf8_length(p);
                if (n == 0) {
                    // Only one byte is consumed, so ED A0 80 yields three replacement characters.
                    fputs("\xEF\xBF\xBD", f);
                } else {
                    fwrite(p, 1, n, f);
                    p += n;
                    // p already stands behind the sequence, so the increment below must be
                    // skipped.
                    continue;
                }
            } else {
                fputc(c, f);
            }
        }
        p++;
    }
}
