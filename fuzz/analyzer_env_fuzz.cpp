// libFuzzer target: env.txt bytes through the environment reader; every key and value is then
// escaped as JSON and the result checked to be one valid JSON string literal.
#include "report.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Well-formed UTF-8 decoded by code point: no overlong forms, surrogates or values past U+10FFFF.
size_t utf8_length(const unsigned char *p, const unsigned char *end)
{
    unsigned char c = *p;
    int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if (extra < 0 || p + extra >= end)
        return 0;
    uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra; k++) {
        if ((p[k] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    static const uint32_t min_of[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min_of[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return static_cast<size_t>(extra) + 1;
}

void check_json_string(const char *text)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    if (!f)
        return;
    json_escape(f, text);
    fclose(f);
    const unsigned char *p = reinterpret_cast<unsigned char *>(buf);
    const unsigned char *end = p + len - 1;
    if (len < 2 || p[0] != '"' || *end != '"')
        abort();
    for (p++; p < end;) {
        if (*p < 0x20 || *p == '"')
            abort();
        if (*p == '\\') {
            if (p + 1 >= end)
                abort();
            if (p[1] == 'u') {
                if (p + 5 >= end)
                    abort();
                p += 6;
            } else if (strchr("\"\\/bfnrt", p[1]) && p[1] != '\0') {
                p += 2;
            } else {
                abort();
            }
            continue;
        }
        size_t n = utf8_length(p, end);
        if (n == 0)
            abort();
        p += n;
    }
    free(buf);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *in = size ? fmemopen(const_cast<uint8_t *>(data), size, "r") : fopen("/dev/null", "r");
    if (!in)
        return 0;
    static env_entry entries[ENV_MAX_ENTRIES];
    int n = report_read_env(in, entries);
    fclose(in);
    if (n < 0 || n > ENV_MAX_ENTRIES)
        abort();
    for (int i = 0; i < n; i++) {
        if (entries[i].key[0] == '\0' || strchr(entries[i].key, ':'))
            abort();
        check_json_string(entries[i].key);
        check_json_string(entries[i].value);
    }
    return 0;
}
