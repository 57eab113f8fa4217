#pragma once
// Checks that a piece of text is exactly one JSON string literal (RFC 8259) in well-formed UTF-8.
// Shared by the robustness test and the env.txt fuzz target.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

namespace analyzer_test {

// Decodes UTF-8 by code point and rejects overlong forms, surrogates and values above U+10FFFF.
inline bool valid_utf8(const std::string &s, size_t end, size_t *i)
{
    unsigned char c = static_cast<unsigned char>(s[*i]);
    int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if (extra < 0 || *i + extra >= end)
        return false;
    uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra; k++) {
        unsigned char cc = static_cast<unsigned char>(s[*i + k]);
        if ((cc & 0xC0) != 0x80)
            return false;
        cp = (cp << 6) | (cc & 0x3F);
    }
    static const uint32_t min_of[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min_of[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
    *i += extra + 1;
    return true;
}

// True when s is exactly one JSON string literal.
inline bool is_json_string(const std::string &s)
{
    if (s.size() < 2 || s.front() != '"' || s.back() != '"')
        return false;
    size_t i = 1, end = s.size() - 1;
    while (i < end) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == '"')
            return false;
        if (c == '\\') {
            if (i + 1 >= end)
                return false;
            char e = s[i + 1];
            if (e == 'u') {
                if (i + 5 >= end)
                    return false;
                for (int k = 2; k < 6; k++)
                    if (!isxdigit(static_cast<unsigned char>(s[i + k])))
                        return false;
                i += 6;
            } else if (strchr("\"\\/bfnrt", e) && e != '\0') {
                i += 2;
            } else {
                return false;
            }
            continue;
        }
        if (!valid_utf8(s, end, &i))
            return false;
    }
    return i == end;
}

} // namespace analyzer_test
