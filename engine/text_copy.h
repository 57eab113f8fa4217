#pragma once
#include <cstring>

// Copies at most max bytes of src into dst and terminates it; dst must hold max + 1 bytes.
inline void tarn_copy_cut(char *dst, const char *src, size_t max)
{
    size_t n = strnlen(src, max);
    memcpy(dst, src, n);
    dst[n] = '\0';
}
