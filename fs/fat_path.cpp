// Paths ("/a/b/name" or "C:\a\b\name") and the comparison of file names.
#include "fat_internal.h"

#include <string.h>

namespace {

// Where the levels of a path begin and which separator it uses; 0 for an invalid path.
int path_prefix(const char *path, size_t *start, char *separator)
{
    if (!path)
        return 0;
    size_t len = strlen(path);
    if (len >= 1 && path[0] == '/') {
        *start = 1;
        *separator = '/';
        return 1;
    }
    // For a drive path the levels begin at 3, behind "C:\". A bare "C:" also yields 3 although its
    // length is 2, so callers have to check start against the length before they index.
    if ((len >= 2 && path[1] == ':') || (len >= 3 && path[2] == '\\')) {
        *start = 3;
        *separator = '\\';
        return 1;
    }
    return 0;
}

int fold_case(char c)
{
    // Going through unsigned char keeps bytes from 0x80 up positive whether char is signed or not;
    // only A to Z are folded.
    unsigned char u = (unsigned char)c;
    return (u >= 'A' && u <= 'Z') ? u - 'A' + 'a' : u;
}

const char *last_dot(const char *s)
{
    return strrchr(s, '.');
}

size_t trimmed_length(const char *s, size_t len)
{
    while (len > 0 && s[len - 1] == ' ')
        len--;
    return len;
}

} // namespace

// Returns the zero-based level of the last name, in the form fatfs_get_substring takes, or -1 for
// an invalid path or one with nothing behind its prefix. "/a/b/name" gives 2 and "/name" gives 0;
// a separator at the very end is not counted.
int fatfs_total_path_levels(const char *path)
{
    size_t start;
    char sep;
    if (!path_prefix(path, &start, &sep))
        return -1;
    size_t len = strlen(path);
    if (start >= len)
        return -1;
    int levels = 0;
    for (size_t i = start; i < len; i++) {
        if (path[i] == sep && i + 1 < len)
            levels++;
    }
    return levels;
}

// Copies one level into `out`, which needs room for FAT_MAX_PATH bytes. A longer name is cut; an
// empty or absent level returns -1.
int fatfs_get_substring(const char *path, int level, char *out)
{
    out[0] = '\0';
    size_t start;
    char sep;
    if (level < 0 || !path_prefix(path, &start, &sep))
        return -1;
    size_t len = strlen(path);
    size_t i = start;
    for (int seen = 0; seen < level; i++) {
        if (i >= len)
            return -1;
        if (path[i] == sep)
            seen++;
    }
    size_t n = 0;
    for (; i < len && path[i] != sep; i++) {
        if (n < FAT_MAX_PATH - 1)
            out[n++] = path[i];
    }
    out[n] = '\0';
    return n ? 0 : -1;
}

int fatfs_split_path(const char *path, char *dir_path, char *file_name)
{
    dir_path[0] = '\0';
    file_name[0] = '\0';
    int level = fatfs_total_path_levels(path);
    if (level < 0 || fatfs_get_substring(path, level, file_name) != 0)
        return -1;
    if (level == 0)
        return 0;
    size_t keep = strlen(path) - strlen(file_name);
    // A directory part that does not fit would name another directory: refused.
    if (keep > FAT_MAX_PATH)
        return -1;
    memcpy(dir_path, path, keep);
    // "/a/b/name" keeps 9 - 4 = 5 bytes, "/a/b/", and the last separator becomes the terminator.
    // That is why keep may equal FAT_MAX_PATH.
    dir_path[keep - 1] = '\0';
    return 0;
}

int FileString_StrCmpNoCase(const char *a, const char *b, int n)
{
    for (int i = 0; i < n; i++) {
        int ca = fold_case(a[i]);
        int cb = fold_case(b[i]);
        if (ca != cb)
            return ca - cb;
        if (ca == 0)
            return 0;
    }
    return 0;
}

// Returns 1 for equal names and 0 for different ones, unlike strcmp. Blanks that end the base are
// ignored, those in the extension count: "NAME  .TXT" matches "name.txt".
int fatfs_compare_names(const char *a, const char *b)
{
    const char *dot_a = last_dot(a);
    const char *dot_b = last_dot(b);
    size_t base_a = strlen(a), base_b = strlen(b);
    if ((dot_a == nullptr) != (dot_b == nullptr))
        return 0;
    if (dot_a) {
        size_t ext_a = strlen(dot_a + 1), ext_b = strlen(dot_b + 1);
        if (ext_a != ext_b || FileString_StrCmpNoCase(dot_a + 1, dot_b + 1, (int)ext_a) != 0)
            return 0;
        base_a = (size_t)(dot_a - a);
        base_b = (size_t)(dot_b - b);
    }
    base_a = trimmed_length(a, base_a);
    base_b = trimmed_length(b, base_b);
    return base_a == base_b && FileString_StrCmpNoCase(a, b, (int)base_a) == 0;
}
