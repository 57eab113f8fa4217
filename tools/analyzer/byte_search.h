#pragma once
// memchr for the many very short lines of a console log: for a few bytes the library's call
// costs more than a plain look at them.
#include <cstddef>
#include <cstring>

const size_t BYTE_SEARCH_NEAR = 16;

// First c in p[0, len), or null.
inline const char *find_byte(const char *p, size_t len, char c)
{
    if (len > 2 * BYTE_SEARCH_NEAR)
        return static_cast<const char *>(memchr(p, c, len));
    for (size_t i = 0; i < len; i++)
        if (p[i] == c)
            return p + i;
    return nullptr;
}

// The same where c is expected within the first bytes of a long stretch (the end of a short line).
inline char *find_byte_near(char *p, size_t len, char c)
{
    size_t n = len < BYTE_SEARCH_NEAR ? len : BYTE_SEARCH_NEAR;
    for (size_t i = 0; i < n; i++)
        if (p[i] == c)
            return p + i;
    return len > n ? static_cast<char *>(memchr(p + n, c, len - n)) : nullptr;
}
