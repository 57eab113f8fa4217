#include "settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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
    // Never through a symbolic link, and never a FIFO or device, which could hang start-up.
    int fd = open(g_ini_file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP)
            tarnwick_syslog(1, "settings file %s is a symbolic link; the defaults are used\n", g_ini_file);
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        tarnwick_syslog(1, "settings file %s is not a regular file; the defaults are used\n", g_ini_file);
        close(fd);
        return;
    }
    FILE *fp = fdopen(fd, "r");
    if (!fp) {
        close(fd);
        return;
    }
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

int tarnwick_settings_check(char *why, size_t why_len)
{
    struct stat st;
    if (lstat(g_ini_file, &st) != 0) {
        std::string dir = g_ini_file;
        size_t slash = dir.find_last_of('/');
        dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : dir.substr(0, slash);
        struct stat dst;
        if (errno != ENOENT || stat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) {
            snprintf(why, why_len, "the settings file %s cannot be made: its folder %s does not exist", g_ini_file,
                     dir.c_str());
            return 1;
        }
        return 0;
    }
    // A symbolic link planted there is replaced when the settings are saved, never followed.
    if (S_ISLNK(st.st_mode))
        return 0;
    if (!S_ISREG(st.st_mode)) {
        snprintf(why, why_len, "the settings file %s is not a regular file", g_ini_file);
        return 1;
    }
    int fd = open(g_ini_file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        snprintf(why, why_len, "the settings file %s cannot be opened: %s", g_ini_file, strerror(errno));
        return 1;
    }
    close(fd);
    return 0;
}

void tarnwick_http_save_cfg(void)
{
    // A new file beside the old one, renamed over it: a symbolic link or FIFO planted at the
    // settings path is replaced, never written through, and a cut write leaves the old file.
    // A device or directory at that path is no settings file: renaming over a device node
    // (say -i /dev/null) would take it from the whole machine.
    struct stat st;
    if (lstat(g_ini_file, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        tarnwick_syslog(1, "Failed to write %s: not a regular file\n", g_ini_file);
        return;
    }
    std::string tmp = std::string(g_ini_file) + ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) {
        tarnwick_syslog(1, "Failed to open %s code:%d\n", g_ini_file, errno);
        return;
    }
    FILE *fp = fdopen(fd, "w");
    if (!fp) {
        tarnwick_syslog(1, "Failed to open %s code:%d\n", g_ini_file, errno);
        close(fd);
        unlink(tmp.c_str());
        return;
    }
    fchmod(fd, 0644);
    int written = fprintf(fp, "[Tarnwick]\nLanguage=%s\nPartStyle=%d\nShowAllDevice=%d\n", g_cur_language,
                          static_cast<int>(g_cur_part_style), g_cur_show_all);
    bool ok = written >= 0 && fflush(fp) == 0 && fsync(fd) == 0;
    // A full disk shows only here; the settings stay in effect in memory either way.
    if (fclose(fp) != 0 || !ok || rename(tmp.c_str(), g_ini_file) != 0) {
        tarnwick_syslog(1, "Failed to write %s code:%d\n", g_ini_file, errno);
        unlink(tmp.c_str());
    }
}
