#include "text_out.h"

#include <cstring>

void inst_json_string(FILE *out, const char *text)
{
    fputc('"', out);
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        if (*p == '"' || *p == '\\')
            fprintf(out, "\\%c", *p);
        else if (*p < 0x20 || *p == 0x7F)
            fprintf(out, "\\u%04x", *p);
        else
            fputc(*p, out);
    }
    fputc('"', out);
}

void inst_printable(char *out, size_t outlen, const char *text)
{
    if (outlen == 0)
        return;
    size_t i = 0;
    for (; text[i] && i + 1 < outlen; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        out[i] = (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
    }
    out[i] = '\0';
}
