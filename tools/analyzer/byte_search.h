#pragma once
// memchr for the many very short lines of a console log: the library's call costs more than a
// plain look at the first bytes, which is where a short line's byte is found or not.
#include <cstddef>
#include <cstring>

inline const char *find_byte(const char *p, size_t len, char c)
{
    const size_t near = 16;
    size_t n = len < near ? len : near;
    for (size_t i = 0; i < n; i++)
        if (p[i] == c)
            return p + i;
    return len > near ? static_cast<const char *>(memchr(p + near, c, len - near)) : nullptr;
}

inline char *find_byte(char *p, size_t len, char c)
{
    return const_cast<char *>(find_byte(static_cast<const char *>(p), len, c));
}
