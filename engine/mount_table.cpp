// Reading /proc/self/mountinfo and the block-device tree of sysfs.
#include "mount_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Limits the recursion of disks_under: devices at depth 0 to 8 are examined, anything deeper adds
// no disk.
const int kMaxStackDepth = 8;

bool is_octal(char c)
{
    return c >= '0' && c <= '7';
}

// The next blank-separated field of a line: start and length; false at the end of the line.
bool next_field(const char **p, const char **start, size_t *len)
{
    // The caller's position moves only when a field was found. The field is not terminated, so
    // start is good only together with len.
    const char *s = *p;
    while (*s == ' ' || *s == '\t')
        s++;
    if (*s == '\0' || *s == '\n')
        return false;
    const char *e = s;
    while (*e && *e != ' ' && *e != '\t' && *e != '\n')
        e++;
    *start = s;
    *len = static_cast<size_t>(e - s);
    *p = e;
    return true;
}

// Decodes a field into a string; false, with *out untouched, when the decoded text does not fit
// into PATH_MAX bytes with its terminator.
bool field_text(const char *start, size_t len, std::string *out)
{
    char buf[PATH_MAX];
    if (tarnwick_unescape_mount_text(start, len, buf, sizeof(buf)) != 0)
        return false;
    *out = buf;
    return true;
}

// Reads "major:minor" of a sysfs dev file.
bool read_dev_file(const std::string &path, unsigned *major, unsigned *minor)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return false;
    bool ok = fscanf(f, "%u:%u", major, minor) == 2;
    fclose(f);
    return ok;
}

// The sysfs directory of a block device, with every link resolved; empty when there is none.
std::string block_dir(const char *sys_root, unsigned major, unsigned minor)
{
    char link[PATH_MAX];
    snprintf(link, sizeof(link), "%s/dev/block/%u:%u", sys_root, major, minor);
    char real[PATH_MAX];
    // Resolving the link is what lets callers find a partition's disk by cutting the path: the
    // real directory of a partition lies inside that of its disk.
    if (!realpath(link, real))
        return std::string();
    return real;
}

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Two partitions of one disk, or two layers on it, lead to the same number, which is listed once.
void add_unique(std::vector<uint64_t> *out, uint64_t dev)
{
    for (uint64_t d : *out)
        if (d == dev)
            return;
    out->push_back(dev);
}

// The devices a stacked device stands on, from its slaves directory.
std::vector<uint64_t> slaves_of(const std::string &dir)
{
    std::vector<uint64_t> slaves;
    if (DIR *d = opendir((dir + "/slaves").c_str())) {
        while (struct dirent *ent = readdir(d)) {
            unsigned smaj = 0, smin = 0;
            // Skips "." and "..", and any entry whose dev file cannot be read.
            if (ent->d_name[0] != '.' && read_dev_file(dir + "/slaves/" + ent->d_name + "/dev", &smaj, &smin))
                slaves.push_back(tarn_devnum(smaj, smin));
        }
        closedir(d);
    }
    return slaves;
}

// Collects the whole disks below a device. A partition gives its parent disk, a stacked device is
// followed through each of its slaves, and a device with neither stands for itself. A mapped
// volume on partitions of two disks thus yields both disks.
void disks_under(const char *sys_root, unsigned major, unsigned minor, std::vector<uint64_t> *out, int depth)
{
    if (depth > kMaxStackDepth)
        return;
    std::string dir = block_dir(sys_root, major, minor);
    if (dir.empty())
        return;
    // sysfs has a file named partition only in a partition's directory; the directory above is the
    // disk.
    if (exists(dir + "/partition")) {
        unsigned dmaj = 0, dmin = 0;
        std::string parent = dir.substr(0, dir.rfind('/'));
        if (read_dev_file(parent + "/dev", &dmaj, &dmin))
            add_unique(out, tarn_devnum(dmaj, dmin));
        return;
    }
    std::vector<uint64_t> slaves = slaves_of(dir);
    // Splits the number as tarn_devnum packed it: major in the high 32 bits, minor in the low.
    for (uint64_t dev : slaves)
        disks_under(sys_root, static_cast<unsigned>(dev >> 32), static_cast<unsigned>(dev & 0xFFFFFFFFu), out,
                    depth + 1);
    if (slaves.empty())
        add_unique(out, tarn_devnum(major, minor));
}

// The file system types the kernel knows that stand on a block device (no "nodev" in
// /proc/filesystems): only their source text may name the device of an anonymous number.
bool fs_has_device(const std::string &fstype)
{
    // Read once, at the first call, and kept for the life of the process. If the file cannot be
    // opened the list is empty, and no type counts as standing on a device.
    static const std::vector<std::string> block_types = [] {
        std::vector<std::string> types;
        FILE *f = fopen("/proc/filesystems", "r");
        char line[128];
        while (f && fgets(line, sizeof(line), f)) {
            if (strncmp(line, "nodev", 5) == 0)
                continue;
            char name[64];
            if (sscanf(line, " %63s", name) == 1)
                types.push_back(name);
        }
        if (f)
            fclose(f);
        return types;
    }();
    for (const std::string &t : block_types)
        if (t == fstype)
            return true;
    return false;
}

} // namespace

// Major 8, minor 1 becomes 0x800000001, so devices compare as single integers and both halves can
// be taken out again.
uint64_t tarn_devnum(unsigned major, unsigned minor)
{
    return (static_cast<uint64_t>(major) << 32) | minor;
}

// The kernel writes blanks, tabs, newlines and backslashes in mount fields as three octal digits,
// so that they cannot split a field. A backslash without three octal digits behind it is copied as
// it is. Returns 1 when the result does not fit.
int tarnwick_unescape_mount_text(const char *in, size_t inlen, char *out, size_t outlen)
{
    if (outlen == 0)
        return 1;
    size_t o = 0;
    for (size_t i = 0; i < inlen;) {
        char c = in[i];
        if (c == '\\' && i + 3 < inlen && is_octal(in[i + 1]) && is_octal(in[i + 2]) &&
            is_octal(in[i + 3])) {
            // For \040 this is 0 << 6 | 4 << 3 | 0 = 32, a space.
            c = static_cast<char>(((in[i + 1] - '0') << 6) | ((in[i + 2] - '0') << 3) | (in[i + 3] - '0'));
            i += 4;
        } else {
            i++;
        }
        // Keeps one byte for the terminator.
        if (o + 1 >= outlen)
            return 1;
        out[o++] = c;
    }
    out[o] = '\0';
    return 0;
}

// Returns 1 for a line that lacks a needed field; out may then be partly filled and should not be
// used.
int tarnwick_parse_mountinfo_line(const char *line, tarn_mount_entry *out)
{
    // id parent major:minor root point options [optional fields] - fstype source super-options
    const char *p = line;
    const char *f[5];
    size_t n[5];
    for (int i = 0; i < 5; i++)
        if (!next_field(&p, &f[i], &n[i]))
            return 1;
    unsigned major = 0, minor = 0;
    char numbers[32];
    if (n[2] >= sizeof(numbers))
        return 1;
    // The field is a slice of the line, and sscanf needs a terminated string.
    memcpy(numbers, f[2], n[2]);
    numbers[n[2]] = '\0';
    if (sscanf(numbers, "%u:%u", &major, &minor) != 2)
        return 1;
    if (!field_text(f[4], n[4], &out->point))
        return 1;
    const char *s;
    size_t len;
    bool dash = false;
    // The number of optional fields varies and may be zero, so the lone "-" is the only sure mark
    // of where the file system type follows.
    while (next_field(&p, &s, &len)) {
        if (len == 1 && s[0] == '-') {
            dash = true;
            break;
        }
    }
    if (!dash || !next_field(&p, &s, &len) || !field_text(s, len, &out->fstype))
        return 1;
    // A missing or overlong source is no failure: the mount still counts by its device number and
    // point.
    if (!next_field(&p, &s, &len) || !field_text(s, len, &out->source))
        out->source.clear();
    struct stat st;
    // Some file systems, btrfs among them, report an anonymous device with major 0 though they
    // stand on a disk. The real number is then taken from the source's device node. The type is
    // tested too, because a file system without a device may carry any text as its source.
    if (major == 0 && out->source.compare(0, 5, "/dev/") == 0 && fs_has_device(out->fstype) && stat(out->source.c_str(), &st) == 0 &&
        S_ISBLK(st.st_mode)) {
        major = ::major(st.st_rdev);
        minor = ::minor(st.st_rdev);
    }
    out->major = major;
    out->minor = minor;
    return 0;
}

// Appends to out. Lines that do not parse are skipped, so 1 means only that the file could not be
// opened.
int tarnwick_read_mountinfo(const char *path, std::vector<tarn_mount_entry> *out)
{
    FILE *fp = fopen(path, "r");
    if (!fp)
        return 1;
    // getline allocates and enlarges this buffer and reuses it for each line, so it is freed once
    // after the loop.
    char *line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, fp) >= 0) {
        tarn_mount_entry e;
        if (tarnwick_parse_mountinfo_line(line, &e) == 0)
            out->push_back(e);
    }
    free(line);
    fclose(fp);
    return 0;
}

// Adds to what out already holds without repeating a disk, so calls for several devices can share
// one list.
void tarnwick_disks_under(const char *sys_root, unsigned major, unsigned minor, std::vector<uint64_t> *out)
{
    disks_under(sys_root, major, minor, out, 0);
}

// Answers for the disk itself and its direct partitions only. Slaves are not followed, so a mapped
// volume on the disk gives 0; tarnwick_disks_under looks through such layers.
int tarnwick_dev_on_disk(const char *sys_root, unsigned major, unsigned minor, unsigned disk_major,
                         unsigned disk_minor)
{
    if (major == disk_major && minor == disk_minor)
        return 1;
    std::string dir = block_dir(sys_root, major, minor);
    if (dir.empty() || !exists(dir + "/partition"))
        return 0;
    unsigned dmaj = 0, dmin = 0;
    std::string parent = dir.substr(0, dir.rfind('/'));
    return read_dev_file(parent + "/dev", &dmaj, &dmin) && dmaj == disk_major && dmin == disk_minor ? 1 : 0;
}

// A partition or a plain disk has no slaves and gives 0, as does a device that sysfs does not
// know.
int tarnwick_dev_is_stacked(const char *sys_root, unsigned major, unsigned minor)
{
    std::string dir = block_dir(sys_root, major, minor);
    return !dir.empty() && !slaves_of(dir).empty() ? 1 : 0;
}
