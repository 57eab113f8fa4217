// Package directory search, the places of the log and the settings, and the first-sector template.
#include "startup.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "log.h"
#include "settings.h"
#include "uuid.h"

// The installed layout, as the build configured it (relative to the programs' bin/ directory),
// and the system's places for the log and the settings.
#ifndef TARN_PKGDIR_FROM_BIN
#define TARN_PKGDIR_FROM_BIN "../lib/tarnwick"
#endif
#ifndef TARN_LOGDIR_FROM_BIN
// Folded onto the program's bin/ directory by join_folded: a program in /usr/bin logs to
// /var/log/tarnwick, one in /opt/tree/usr/bin to /opt/tree/var/log/tarnwick.
#define TARN_LOGDIR_FROM_BIN "../../var/log/tarnwick"
#endif
#ifndef TARN_CONFDIR_FROM_BIN
#define TARN_CONFDIR_FROM_BIN "../../etc/tarnwick"
#endif
#ifndef TARNWICK_LOG_DIR
// Used when the package is not the installed layout and its directory cannot be written; unlike
// the paths above, it does not depend on where the program lies.
#define TARNWICK_LOG_DIR "/var/log/tarnwick"
#endif
#ifndef TARNWICK_CONF_DIR
#define TARNWICK_CONF_DIR "/etc/tarnwick"
#endif

uint8_t g_mbr_template[512];

namespace {

bool boot_image_in(const std::string &dir)
{
    // The boot image is the mark by which a directory counts as the package; only its presence is
    // tested here, its trust comes later.
    return access((dir + "/boot/boot.img").c_str(), F_OK) == 0;
}

std::string parent_of(const std::string &dir)
{
    size_t slash = dir.find_last_of('/');
    // Both "/usr" and a name without a slash give "/", so a climb by repeated calls ends at the
    // root and never at an empty string.
    return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

// Joins an absolute directory and a relative path, folding "." and ".." by the text alone (the
// directory is already free of symbolic links).
std::string join_folded(const std::string &dir, const std::string &rel)
{
    // With "/usr/bin" and "../lib/tarnwick" the parts grow to usr, bin; ".." drops bin; lib and
    // tarnwick follow, giving "/usr/lib/tarnwick".
    std::vector<std::string> parts;
    std::string all = dir + "/" + rel;
    size_t pos = 0;
    while (pos <= all.size()) {
        size_t end = all.find('/', pos);
        if (end == std::string::npos)
            end = all.size();
        std::string part = all.substr(pos, end - pos);
        if (part == "..") {
            // A ".." at the root has nothing to drop and is ignored, as the kernel does for "/..".
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        // After the last part end equals the size, so pos passes it and the loop stops.
        pos = end + 1;
    }
    std::string out;
    for (const std::string &p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

bool same_directory(const char *a, const char *b)
{
    struct stat sa, sb;
    // Device and inode together identify a directory, so two spellings of one path compare equal;
    // a failed stat counts as different.
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace

int tarnwick_exe_dir(char *out, size_t outlen)
{
    char path[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for the one written below.
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return 1;
    path[n] = '\0';
    char *slash = strrchr(path, '/');
    if (!slash)
        return 1;
    // A program lying directly in "/" keeps that slash, otherwise the directory would come out
    // empty.
    if (slash == path)
        slash[1] = '\0';
    else
        *slash = '\0';
    // A path that does not fit is refused rather than cut, since a cut path could name another
    // directory.
    if (strlen(path) + 1 > outlen)
        return 1;
    memcpy(out, path, strlen(path) + 1);
    return 0;
}

// Works in a fixed order: find a candidate by its boot image, check its trust, and only then
// change into it. place is zeroed at the start and filled only on success, so after a failure it
// holds no directory.
int tarnwick_enter_package_dir(const char *exe_dir, tarnwick_package_place *place, char *why, size_t why_len)
{
    if (why_len > 0)
        why[0] = '\0';
    if (place)
        memset(place, 0, sizeof(*place));
    if (!exe_dir || !exe_dir[0])
        return TARN_PACKAGE_NOT_FOUND;
    char resolved[PATH_MAX];
    // Symbolic links must be resolved first: join_folded removes ".." by text, which is wrong for
    // a path that still runs through a link.
    if (!realpath(exe_dir, resolved))
        return TARN_PACKAGE_NOT_FOUND;

    std::string found;
    int installed = 0;
    std::string fhs = join_folded(resolved, TARN_PKGDIR_FROM_BIN);
    char fhs_real[PATH_MAX];
    // The installed place is tried first and wins over a boot image nearer the program. Its real
    // path is kept, because the last part of the joined path may itself be a link.
    if (boot_image_in(fhs) && realpath(fhs.c_str(), fhs_real)) {
        found = fhs_real;
        installed = 1;
    } else {
        std::string dir = resolved;
        // Six rounds are the program's own directory and five parents; tarnwick_print_files_help
        // states the same limit in words, so change both together.
        for (int level = 0; level < 6; level++) {
            if (boot_image_in(dir)) {
                found = dir;
                break;
            }
            if (dir == "/")
                break;
            dir = parent_of(dir);
        }
    }
    if (found.empty())
        return TARN_PACKAGE_NOT_FOUND;
    // Must come before the chdir, so that a refused package never becomes the current directory.
    if (tarnwick_check_package_trust(found.c_str(), why, why_len) != 0)
        return TARN_PACKAGE_UNTRUSTED;
    // Already there (started from inside the package): stay, so the relative names stay short.
    char cwd[PATH_MAX];
    if (!(getcwd(cwd, sizeof(cwd)) && same_directory(cwd, found.c_str())) && chdir(found.c_str()) != 0)
        return TARN_PACKAGE_NOT_FOUND;
    // Looks again through the relative name, now that the current directory is settled.
    if (access("./boot/boot.img", F_OK) != 0)
        return TARN_PACKAGE_NOT_FOUND;
    if (place) {
        snprintf(place->dir, sizeof(place->dir), "%s", found.c_str());
        place->installed = installed;
    }
    return TARN_PACKAGE_OK;
}

const char *tarnwick_system_log_file(void)
{
    return TARNWICK_LOG_DIR "/log.txt";
}

const char *tarnwick_system_ini_file(void)
{
    return TARNWICK_CONF_DIR "/Tarnwick2Disk.ini";
}

void tarnwick_state_paths(const tarnwick_package_place *place, const char *exe_dir, char *log_path,
                          size_t log_len, char *ini_path, size_t ini_len)
{
    // Needs tarnwick_enter_package_dir to have run: the later branches judge and name the current
    // directory, which is the package by then.
    if (place && place->installed && exe_dir && exe_dir[0]) {
        char resolved[PATH_MAX];
        // If the path cannot be resolved, exe_dir is folded as it was given.
        std::string bin = realpath(exe_dir, resolved) ? resolved : exe_dir;
        snprintf(log_path, log_len, "%s/log.txt", join_folded(bin, TARN_LOGDIR_FROM_BIN).c_str());
        snprintf(ini_path, ini_len, "%s/Tarnwick2Disk.ini", join_folded(bin, TARN_CONFDIR_FROM_BIN).c_str());
    } else if (access(".", W_OK) != 0) {
        // The package directory is not writable, for example on a read-only medium, so both files
        // go to the system's places together.
        snprintf(log_path, log_len, "%s", tarnwick_system_log_file());
        snprintf(ini_path, ini_len, "%s", tarnwick_system_ini_file());
    } else {
        snprintf(log_path, log_len, "./log.txt");
        snprintf(ini_path, ini_len, "./Tarnwick2Disk.ini");
    }
}

void tarnwick_print_files_help(FILE *out)
{
    fprintf(out,
            "The package directory (boot images, languages, worker script) is looked for where the\n"
            "program lies: in bin/%s when installed, else in the program's own directory\n"
            "and up to five levels above it. It is refused when a user other than root\n"
            "could change it or a file read from it, or when such a file is a link leaving it.\n"
            "Log and settings: log.txt and Tarnwick2Disk.ini in the package directory when root can\n"
            "write there; for the installed package or a read-only one %s and\n"
            "%s (-l and -i choose others). The log's start-up entry names the file.\n",
            TARN_PKGDIR_FROM_BIN, tarnwick_system_log_file(), tarnwick_system_ini_file());
}

// For "/etc/tarnwick/Tarnwick2Disk.ini" the path is cut to "/etc/tarnwick"; the loop then makes
// "/etc" at i = 4 and "/etc/tarnwick" at i = 13.
int tarnwick_make_parent_dir(const char *path)
{
    std::string dir = path;
    size_t slash = dir.find_last_of('/');
    // A bare name or a file directly under "/" has a parent that already exists.
    if (slash == std::string::npos || slash == 0)
        return 0;
    dir.resize(slash);
    // Starts at 1 to step over a leading slash, which would otherwise give an empty name to mkdir.
    for (size_t i = 1; i <= dir.size(); i++) {
        if (i == dir.size() || dir[i] == '/') {
            std::string part = dir.substr(0, i);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                return 1;
        }
    }
    struct stat st;
    // EEXIST is also reported for a plain file of that name, so the end result is confirmed to be
    // a directory.
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : 1;
}

long long tarnwick_state_init(const tarnwick_package_place *place, const char *exe_dir, const char *log_file,
                              const char *ini_file)
{
    char log_default[4096];
    char ini_default[4096];
    tarnwick_state_paths(place, exe_dir, log_default, sizeof(log_default), ini_default, sizeof(ini_default));
    // Directories are created only for default places; a path chosen by the caller is used as it
    // is.
    if (!log_file) {
        log_file = log_default;
        tarnwick_make_parent_dir(log_file);
    }
    if (!ini_file) {
        ini_file = ini_default;
        tarnwick_make_parent_dir(ini_file);
    }
    snprintf(g_ini_file, sizeof(g_ini_file), "%s", ini_file);
    return tarnwick_log_init(log_file);
}

int tarnwick_state_check(char *why, size_t why_len)
{
    // The settings first: the log check creates the log file.
    if (tarnwick_settings_check(why, why_len) != 0)
        return 1;
    return tarnwick_log_check(why, why_len);
}

int tarnwick_path_from_cwd(const char *path, char *out, size_t out_len)
{
    if (path[0] == '/')
        return snprintf(out, out_len, "%s", path) < static_cast<int>(out_len) ? 0 : 1;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd)))
        return 1;
    const char *rest = strncmp(path, "./", 2) == 0 ? path + 2 : path;
    int n = snprintf(out, out_len, "%s%s%s", cwd, strcmp(cwd, "/") == 0 ? "" : "/", rest);
    return n >= 0 && static_cast<size_t>(n) < out_len ? 0 : 1;
}

int tarnwick_load_mbr_template(const char *path)
{
    // Cleared before the open, so a failed reload does not leave an earlier template in place.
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
    // Overwrites bytes 384 to 399 of what was read, so it has to follow the fread.
    tarnwick_gen_preudo_uuid(g_mbr_template + 384);
    return 0;
}
