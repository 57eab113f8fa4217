#include "log_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

// The null entry at the end stops the removal loop in log_dir_create; a name missing here survives
// a forced recording.
const char *const log_dir_files[] = {
    "serial.log", "trace.bin", "env.txt", "qemu.cmdline", "qemu.log", "serial.times", "events.txt",
    "report.json", "report.txt", "analysis.meta", "timeline.svg", "report.html", nullptr,
};

namespace {

// 1 when dir holds any entry besides "." and "..", 0 when not, -1 when it cannot be read.
int has_entries(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    int found = 0;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            found = 1;
            break;
        }
    }
    closedir(d);
    return found;
}

// Works like mkdir -p: for "/a/b" it makes "/a" and then "/a/b". A part that exists already is
// accepted, whatever it is, so the stat at the end has to confirm that the whole path is a
// directory.
int make_dirs(const std::string &dir)
{
    std::string part;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        part = dir.substr(0, pos);
        if (part.empty())
            continue;
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
    }
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

std::string clean(const std::string &text)
{
    std::string out = text;
    for (char &c : out) {
        // The cast keeps UTF-8 bytes from 0x80 up intact; as a signed char they would be negative
        // and count as below 0x20.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    return out;
}

} // namespace

int log_dir_check(const std::string &dir, bool force, std::string *error)
{
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        // A missing directory passes, as log_dir_create makes it later.
        if (errno == ENOENT)
            return 0;
        *error = "cannot use the log directory " + dir + ": " + strerror(errno);
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = "the log directory " + dir + " exists and is not a directory";
        return -1;
    }
    int entries = has_entries(dir);
    if (entries < 0) {
        *error = "cannot read the log directory " + dir + ": " + strerror(errno);
        return -1;
    }
    if (entries > 0 && !force) {
        *error = "the log directory " + dir + " is not empty (use --force to record into it anyway)";
        return -1;
    }
    // Creating files in a directory takes both write and search permission.
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        *error = "cannot write into the log directory " + dir + ": " + strerror(errno);
        return -1;
    }
    return 0;
}

int log_dir_create(const std::string &dir, bool force, std::string *error)
{
    if (make_dirs(dir) != 0) {
        *error = "cannot create the log directory " + dir + ": " + strerror(errno);
        return -1;
    }
    if (force) {
        // The screenshots of an earlier recording ("screen-NN-STAGE.png").
        if (DIR *d = opendir(dir.c_str())) {
            while (struct dirent *e = readdir(d)) {
                size_t n = strlen(e->d_name);
                // The two fixed parts take 7 + 4 = 11 characters, so "screen-.png" stays and
                // "screen-1.png" goes.
                if (strncmp(e->d_name, "screen-", 7) == 0 && n > 11 && strcmp(e->d_name + n - 4, ".png") == 0)
                    unlinkat(dirfd(d), e->d_name, 0);
            }
            closedir(d);
        }
        for (int i = 0; log_dir_files[i]; i++) {
            std::string path = dir + "/" + log_dir_files[i];
            if (unlink(path.c_str()) != 0 && errno != ENOENT) {
                *error = "cannot remove " + path + " of an earlier recording: " + strerror(errno);
                return -1;
            }
        }
    }
    return 0;
}

void log_dir_print_files(FILE *out, const std::string &dir)
{
    static const char *const reports[] = {"report.html", "report.txt", "report.json", "analysis.meta", "timeline.svg"};
    static const char *const recording[] = {"serial.log", "serial.times", "trace.bin", "events.txt", "env.txt",
                                            "qemu.cmdline", "qemu.log"};
    auto present = [&](const char *name) { return access((dir + "/" + name).c_str(), F_OK) == 0; };
    const char *label = "reports:   ";
    for (const char *name : reports) {
        if (!present(name))
            continue;
        fprintf(out, "%s%s/%s%s\n", label, dir.c_str(), name, strcmp(name, "report.html") == 0 ? " (open it in a browser)" : "");
        label = "           ";
    }
    std::string names;
    for (const char *name : recording)
        if (present(name))
            names += std::string(names.empty() ? "" : ", ") + name;
    unsigned shots = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            size_t n = strlen(e->d_name);
            if (strncmp(e->d_name, "screen-", 7) == 0 && n > 11 && strcmp(e->d_name + n - 4, ".png") == 0)
                shots++;
        }
        closedir(d);
    }
    if (shots > 0)
        names += (names.empty() ? "" : ", ") + std::to_string(shots) + " screenshot" + (shots == 1 ? "" : "s") +
                 " screen-*.png";
    if (!names.empty())
        fprintf(out, "recording: %s/ %s\n", dir.c_str(), names.c_str());
}

int env_write(const std::string &dir, const env_list &entries, std::string *error)
{
    std::string path = dir + "/env.txt";
    std::string tmp = dir + "/.env.txt.tmp";
    FILE *f = fopen(tmp.c_str(), "we");
    if (!f) {
        *error = "cannot write " + tmp + ": " + strerror(errno);
        return -1;
    }
    for (const auto &e : entries)
        fprintf(f, "%s: %s\n", clean(e.first).c_str(), clean(e.second).c_str());
    // The data must reach the disk before the rename, or a crash could leave an incomplete env.txt
    // under the final name.
    bool ok = fflush(f) == 0 && fsync(fileno(f)) == 0;
    if (fclose(f) != 0)
        ok = false;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        *error = "cannot write " + path + ": " + strerror(errno);
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}
