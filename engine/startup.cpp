// Package directory search and the first-sector template.
#include "startup.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "log.h"
#include "uuid.h"

uint8_t g_mbr_template[512];

namespace {

bool boot_image_in(const std::string &dir)
{
    return access((dir + "/boot/boot.img").c_str(), F_OK) == 0;
}

} // namespace

int tarnwick_exe_dir(char *out, size_t outlen)
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return 1;
    path[n] = '\0';
    char *slash = strrchr(path, '/');
    if (!slash)
        return 1;
    if (slash == path)
        slash[1] = '\0';
    else
        *slash = '\0';
    if (strlen(path) + 1 > outlen)
        return 1;
    memcpy(out, path, strlen(path) + 1);
    return 0;
}

int tarnwick_enter_package_dir(const char *exe_dir)
{
    if (access("./boot/boot.img", F_OK) == 0)
        return 0;
    if (exe_dir && exe_dir[0]) {
        char resolved[PATH_MAX];
        std::string dir = realpath(exe_dir, resolved) ? resolved : exe_dir;
        for (int level = 0; level < 6; level++) {
            if (boot_image_in(dir)) {
                if (chdir(dir.c_str()) != 0)
                    return 1;
                break;
            }
            if (dir == "/")
                break;
            size_t slash = dir.find_last_of('/');
            dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
        }
    }
    return access("./boot/boot.img", F_OK) == 0 ? 0 : 1;
}

int tarnwick_load_mbr_template(const char *path)
{
    memset(g_mbr_template, 0, sizeof(g_mbr_template));
    FILE *fp = fopen(path, "rb");
    if (!fp) {
        tarnwick_syslog(1, "Failed to open file %s\n", path);
        return 1;
    }
    size_t got = fread(g_mbr_template, 1, sizeof(g_mbr_template), fp);
    fclose(fp);
    if (got != sizeof(g_mbr_template)) {
        // A short template would put a boot sector with zeros in its middle on every disk.
        memset(g_mbr_template, 0, sizeof(g_mbr_template));
        tarnwick_syslog(1, "Failed to open file %s\n", path);
        return 1;
    }
    tarnwick_gen_preudo_uuid(g_mbr_template + 384);
    return 0;
}
