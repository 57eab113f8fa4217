#include "settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "text_copy.h"

char g_cur_language[128] = "";
uint32_t g_cur_part_style = 0;
int g_cur_show_all = 0;
char g_ini_file[4096] = "./Tarnwick2Disk.ini";

namespace {

void strip_trailing_blanks(char *line)
{
    size_t len = strlen(line);
    while (len > 0 && (line[len - 1] == '\t' || line[len - 1] == '\n' || line[len - 1] == '\r' || line[len - 1] == ' '))
        line[--len] = '\0';
}

bool take_value(const char *line, const char *key, const char **value)
{
    size_t klen = strlen(key);
    if (strncmp(line, key, klen) != 0)
        return false;
    *value = line + klen;
    return true;
}

} // namespace

void tarnwick_load_cfg(void)
{
    FILE *fp = fopen(g_ini_file, "r");
    if (!fp)
        return;
    char line[256];
    while (fgets(line, sizeof(line), fp)) {
        strip_trailing_blanks(line);
        const char *value = nullptr;
        if (take_value(line, "Language=", &value))
            tarn_copy_cut(g_cur_language, value, 126);
        else if (take_value(line, "PartStyle=", &value))
            g_cur_part_style = static_cast<uint32_t>(strtol(value, nullptr, 10));
        else if (take_value(line, "ShowAllDevice=", &value))
            g_cur_show_all = static_cast<int>(strtol(value, nullptr, 10));
    }
    fclose(fp);
}

void tarnwick_http_save_cfg(void)
{
    FILE *fp = fopen(g_ini_file, "w");
    if (!fp) {
        tarnwick_syslog(1, "Failed to open %s code:%d\n", g_ini_file, errno);
        return;
    }
    int written = fprintf(fp, "[Tarnwick]\nLanguage=%s\nPartStyle=%d\nShowAllDevice=%d\n", g_cur_language,
                          static_cast<int>(g_cur_part_style), g_cur_show_all);
    // A full disk shows only here; the settings stay in effect in memory either way.
    if (fclose(fp) != 0 || written < 0)
        tarnwick_syslog(1, "Failed to write %s code:%d\n", g_ini_file, errno);
}
