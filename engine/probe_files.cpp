// Whole-file reads of package files, and the package version they give.
#include "probe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "frontend.h"
#include "log.h"

char LocalVersion[64] = "";

int tarnwick_read_file_to_buf(const char *path, size_t extra, uint8_t **buf, size_t *len)
{
    FILE *fp = fopen(path, "rb");
    if (!fp) {
        tarnwick_syslog(1, "Failed to open file %s", path);
        return 1;
    }
    // Only a regular file has a length to read; a directory or a device would give a bogus size.
    struct stat st;
    long size = -1;
    if (fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode) && fseek(fp, 0, SEEK_END) == 0)
        size = ftell(fp);
    if (size < 0 || fseek(fp, 0, SEEK_SET) != 0) {
        fclose(fp);
        return 1;
    }
    size_t n = static_cast<size_t>(size);
    uint8_t *data = static_cast<uint8_t *>(malloc(n + extra > 0 ? n + extra : 1));
    if (!data) {
        fclose(fp);
        return 1;
    }
    size_t got = n > 0 ? fread(data, 1, n, fp) : 0;
    fclose(fp);
    if (got != n) {
        free(data);
        return 1;
    }
    *buf = data;
    *len = n;
    return 0;
}

const char *tarnwick_get_local_version(void)
{
    if (LocalVersion[0])
        return LocalVersion;
    uint8_t *data = nullptr;
    size_t len = 0;
    if (tarnwick_read_file_to_buf("tarnwick/version", 1, &data, &len) != 0)
        return "";
    char *text = reinterpret_cast<char *>(data);
    text[len] = '\0';
    text[strcspn(text, "\r\n")] = '\0';
    snprintf(LocalVersion, 63, "%s", text);
    free(data);
    return LocalVersion;
}
