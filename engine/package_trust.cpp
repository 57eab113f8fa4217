// Whether root may use a package directory: nobody but root can change what is read from it.
#include "startup.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

// What the programs read or run from the package; a missing one is not this check's business.
const char *const kPackageEntries[] = {
    ".",
    "boot",
    "boot/boot.img",
    "boot/core.img.xz",
    "tarnwick",
    "tarnwick/version",
    "tarnwick/tarnwick.disk.img.xz",
    "tool",
    "tool/languages.json",
    "tool/TarnwickWorker.sh",
    "tarncli",
};

// Owned by another user (who can chmod it), or writable by a group other than root's or by all.
bool others_can_write(const struct stat &st)
{
    if (st.st_uid != 0)
        return true;
    if ((st.st_mode & S_IWGRP) && st.st_gid != 0)
        return true;
    return (st.st_mode & S_IWOTH) != 0;
}

bool inside(const std::string &root, const char *path)
{
    if (root == "/")
        return true;
    size_t n = root.size();
    return strncmp(path, root.c_str(), n) == 0 && (path[n] == '/' || path[n] == '\0');
}

} // namespace

int tarnwick_check_package_trust(const char *dir, char *why, size_t why_len)
{
    if (why_len > 0)
        why[0] = '\0';
    char root[PATH_MAX];
    if (!realpath(dir, root)) {
        snprintf(why, why_len, "%s cannot be resolved", dir);
        return 1;
    }
    std::string base = root;
    for (const char *entry : kPackageEntries) {
        std::string path = strcmp(entry, ".") == 0 ? base : base + "/" + entry;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            if (!realpath(path.c_str(), target) || !inside(base, target)) {
                snprintf(why, why_len, "%s is a symbolic link leaving the package", path.c_str());
                return 1;
            }
            if (stat(target, &st) != 0)
                continue;
            path = target;
        }
        if (others_can_write(st)) {
            snprintf(why, why_len, "%s is writable by a user other than root", path.c_str());
            return 1;
        }
    }
    return 0;
}
