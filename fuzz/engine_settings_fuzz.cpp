// libFuzzer target: an untrusted settings file read at start-up (the window reads the same three
// values afterwards): line pieces, trailing blanks, keys, numbers and the language cut to size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "log.h"
#include "settings.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    tarnwick_log_init("/dev/null");
    snprintf(g_ini_file, sizeof(g_ini_file), "/tmp/tarnwick-settings-fuzz-%d.ini", static_cast<int>(getpid()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *f = fopen(g_ini_file, "wb");
    if (!f)
        return 0;
    size_t wrote = fwrite(data, 1, size, f);
    fclose(f);
    if (wrote != size)
        return 0;
    g_cur_language[0] = '\0';
    tarnwick_load_cfg();
    if (strnlen(g_cur_language, sizeof(g_cur_language)) >= 127)
        abort(); // the language is kept to 126 bytes
    return 0;
}
