/*
 * Makes a uniquely named directory, then empties and removes it on destruction; path is set only
 * once creation has succeeded, and an empty path makes the destructor do nothing.
 */
#include "temp_dir.h"

#include <cstdlib>
#include <dirent.h>
#include <cstring>
#include <unistd.h>
#include <vector>

bool temp_dir_create(temp_dir *dir, const char *prefix)
{
    const char *base = getenv("TMPDIR");
    if (!base || base[0] != '/')
        base = "/tmp";
    std::string tmpl = std::string(base) + "/" + prefix + "-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        return false;
    dir->path = buf.data();
    return true;
}

temp_dir::~temp_dir()
{
    if (path.empty())
        return;
    if (DIR *d = opendir(path.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlinkat(dirfd(d), e->d_name, 0);
        }
        closedir(d);
    }
    rmdir(path.c_str());
}
