// The disk table: allocation, enumeration of /sys/block and the filling of one disk record.
#include "disk.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <climits>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "log.h"
#include "tables.h"
#include "probe.h"

// Slots at or past g_disk_num may still hold data of an earlier rebuild, so code that fills a slot
// zeroes it first and readers stop at the count.
tarnwick_disk *g_disk_list = nullptr;
int g_disk_num = 0;

int tarnwick_disk_list_alloc(void)
{
    // A repeated call keeps the block and its address and only clears it. When calloc fails the
    // pointer stays null, which the functions below test before they touch a record.
    if (!g_disk_list)
        g_disk_list = static_cast<tarnwick_disk *>(calloc(TARN_DISK_MAX, sizeof(tarnwick_disk)));
    else
        memset(g_disk_list, 0, TARN_DISK_MAX * sizeof(tarnwick_disk));
    g_disk_num = 0;
    return g_disk_list ? 0 : 1;
}

void tarnwick_disk_list_free(void)
{
    // free accepts null, so a second call is harmless.
    free(g_disk_list);
    g_disk_list = nullptr;
    g_disk_num = 0;
}

void tarnwick_disk_enumerate_all(void)
{
    tarnwick_syslog(2, "tarnwick_disk_enumerate_all\n");
    if (!g_disk_list || g_disk_num < 0 || g_disk_num > TARN_DISK_MAX)
        return;
    DIR *dir = opendir("/sys/block");
    if (!dir) {
        tarnwick_syslog(1, "Failed to open /sys/block %d\n", errno);
        return;
    }
    struct dirent *ent;
    while (g_disk_num < TARN_DISK_MAX && (ent = readdir(dir)) != nullptr) {
        if (!tarnwick_disk_listed_in("/sys/block", ent->d_name))
            continue;
        tarnwick_disk *disk = &g_disk_list[g_disk_num];
        memset(disk, 0, sizeof(*disk));
        tarnwick_get_disk_info(ent->d_name, disk);
        g_disk_num++;
    }
    closedir(dir);
    tarnwick_sort_disks(g_disk_list, g_disk_num);
}

int tarnwick_disk_is_image_loop_in(const char *sys_block, const char *name)
{
    if (strncmp(name, "loop", 4) != 0 || strchr(name, '/'))
        return 0;
    char path[512];
    snprintf(path, sizeof(path), "%s/%s/loop/backing_file", sys_block, name);
    return access(path, F_OK) == 0 ? 1 : 0;
}

int tarnwick_disk_is_image_loop(const char *name)
{
    return tarnwick_disk_is_image_loop_in("/sys/block", name);
}

int tarnwick_disk_listed_in(const char *sys_block, const char *name)
{
    return !tarnwick_disk_name_skipped(name) || tarnwick_disk_is_image_loop_in(sys_block, name);
}

void tarnwick_shown_model_text(const char *disk_model, int image, const char *image_mark, char *out, size_t len)
{
    if (len == 0)
        return;
    const char *start = disk_model;
    while (*start == ' ')
        start++;
    size_t n = strlen(start);
    while (n > 0 && start[n - 1] == ' ')
        n--;
    if (image) {
        // "(%s)" of the type, at the end of the model text as the record is filled: a loop
        // device's type is loopback
        const char *type_mark = "(loopback)";
        size_t m = strlen(type_mark);
        if (n >= m && memcmp(start + n - m, type_mark, m) == 0) {
            n -= m;
            while (n > 0 && start[n - 1] == ' ')
                n--;
        }
        snprintf(out, len, "%.*s%s%s", static_cast<int>(n), start, n > 0 ? " " : "", image_mark);
        return;
    }
    snprintf(out, len, "%.*s", static_cast<int>(n), start);
}

void tarnwick_disk_shown_model(const tarnwick_disk *disk, const char *image_mark, char *out, size_t len)
{
    tarnwick_shown_model_text(disk->disk_model, tarnwick_disk_is_image_loop(disk->disk_name), image_mark, out, len);
}

namespace {

char g_kept_names[TARN_DISK_MAX][32];
int g_kept_num = 0;

} // namespace

int tarnwick_disk_table_keep(const char *name)
{
    if (tarnwick_disk_table_kept(name))
        return 0;
    if (g_kept_num >= TARN_DISK_MAX || strlen(name) > 31)
        return 1;
    snprintf(g_kept_names[g_kept_num++], 32, "%s", name);
    return 0;
}

int tarnwick_disk_table_kept(const char *name)
{
    for (int i = 0; i < g_kept_num; i++)
        if (strcmp(g_kept_names[i], name) == 0)
            return 1;
    return 0;
}

void tarnwick_disk_table_refresh(void)
{
    g_disk_num = 0;
    tarnwick_disk_enumerate_all();
    for (int i = 0; i < g_kept_num; i++) {
        char sys_path[96];
        snprintf(sys_path, sizeof(sys_path), "/sys/block/%.31s", g_kept_names[i]);
        // A kept disk that went away (a detached loop device) is not put back.
        if (access(sys_path, F_OK) == 0)
            tarnwick_disk_table_add(g_kept_names[i]);
    }
}

int tarnwick_disk_name_valid(const char *name)
{
    size_t n = strlen(name);
    if (n == 0 || n > 31 || name[0] == '.')
        return 0;
    for (size_t i = 0; i < n; i++) {
        char c = name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  strchr("_-.!:", c) != nullptr;
        if (!ok)
            return 0;
    }
    return 1;
}

int tarnwick_disk_name_of_path(const char *path, char out[32], char *why, size_t why_len)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        snprintf(why, why_len, "%s: no such device", path);
        return 1;
    }
    if (!S_ISBLK(st.st_mode)) {
        snprintf(why, why_len, "%s is not a block device (attach an image with losetup first)", path);
        return 1;
    }
    char link[128];
    snprintf(link, sizeof(link), "/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev));
    char target[PATH_MAX];
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n <= 0) {
        snprintf(why, why_len, "%s: the kernel does not list this block device", path);
        return 1;
    }
    target[n] = '\0';
    const char *base = strrchr(target, '/');
    base = base ? base + 1 : target;
    if (!tarnwick_disk_name_valid(base)) {
        snprintf(why, why_len, "%s: unusable device name", path);
        return 1;
    }
    char name[32];
    memcpy(name, base, strlen(base) + 1);
    char sys_path[128];
    snprintf(sys_path, sizeof(sys_path), "/sys/block/%s", name);
    if (access(sys_path, F_OK) != 0) {
        snprintf(why, why_len, "%s is a partition (%s); name the whole disk", path, name);
        return 1;
    }
    memcpy(out, name, sizeof(name));
    return 0;
}

int tarnwick_disk_table_find(const char *name)
{
    for (int i = 0; g_disk_list && i < g_disk_num; i++)
        if (strcmp(g_disk_list[i].disk_name, name) == 0)
            return i;
    return -1;
}

int tarnwick_disk_table_add(const char *name)
{
    // A record already present is returned as it stands, without reading the device again.
    int found = tarnwick_disk_table_find(name);
    if (found >= 0)
        return found;
    if (!g_disk_list || g_disk_num < 0 || g_disk_num >= TARN_DISK_MAX)
        return -1;
    tarnwick_disk *disk = &g_disk_list[g_disk_num];
    memset(disk, 0, sizeof(*disk));
    tarnwick_get_disk_info(name, disk);
    // The new record goes at the end without sorting, so the indexes of the others stay valid. The
    // old count is its index.
    return g_disk_num++;
}

namespace {

// Gives 0 when the node cannot be opened or the query fails, so such a disk is treated as not 4K
// native.
int get_4kn_flag(const tarnwick_disk *disk)
{
    int fd = open(disk->disk_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // The logical sector size alone decides what a sector is: a disk of 4096-byte logical sectors
    // is 4K native whatever its physical sector size.
    int logical = 0;
    int is4kn = 0;
    if (ioctl(fd, BLKSSZGET, &logical) == 0 && logical > 0)
        is4kn = tarn_table_is_4kn(static_cast<uint32_t>(logical));
    close(fd);
    return is4kn;
}

uint64_t get_size_from_device(const tarnwick_disk *disk)
{
    int fd = open(disk->disk_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        tarnwick_syslog(2, "failed to open %s %d\n", disk->disk_path, errno);
        return 0;
    }
    tarnwick_syslog(2, "get disk size from ioctl for %s\n", disk->disk_name);
    uint64_t size = 0;
    // BLKGETSIZE64 reports bytes, so unlike the sysfs figure the result is not multiplied.
    if (ioctl(fd, BLKGETSIZE64, &size) != 0) {
        tarnwick_syslog(2, "failed to ioctl %d\n", -1);
        size = 0;
    }
    close(fd);
    return size;
}

// Takes the size from sysfs, which needs no access to the device node, and asks the device only
// when the sysfs file is missing or cannot be opened.
uint64_t get_disk_size(const tarnwick_disk *disk)
{
    char path[256];
    snprintf(path, sizeof(path), "/sys/block/%s/size", disk->disk_name);
    uint64_t size = 0;
    if (access(path, F_OK) == 0) {
        tarnwick_syslog(2, "get disk size from sysfs for %s\n", disk->disk_name);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char text[65] = {0};
            ssize_t n = read(fd, text, 64);
            close(fd);
            unsigned long long sectors = 0;
            if (n > 0)
                sectors = strtoull(text, nullptr, 10);
            // The sysfs size counts 512-byte units whatever the disk's sector size: 15633408
            // becomes 8004304896 bytes. A figure whose product would overflow 64 bits gives 0.
            size = sectors <= UINT64_MAX / 512 ? sectors * 512 : 0;
        } else {
            size = get_size_from_device(disk);
        }
    } else {
        tarnwick_syslog(2, "%s not exist \n", path);
        size = get_size_from_device(disk);
    }
    tarnwick_syslog(2, "disk %s size %" PRIu64 " bytes\n", disk->disk_name, size);
    return size;
}

// Splits a text such as "8:16" at the colon into major 8 and minor 16. Without the file or the
// colon both numbers keep the zeros of the cleared record.
void get_dev_numbers(tarnwick_disk *disk)
{
    char text[16] = {0};
    if (tarnwick_get_sys_file_line(text, sizeof(text), "/sys/block/%s/dev", disk->disk_name) != 0)
        return;
    const char *colon = strchr(text, ':');
    if (!colon)
        return;
    disk->major = static_cast<int>(strtol(text, nullptr, 10));
    disk->minor = static_cast<int>(strtol(colon + 1, nullptr, 10));
}

int get_dev_type(const tarnwick_disk *disk)
{
    char path[256];
    char link[256];
    snprintf(path, sizeof(path), "/sys/block/%s", disk->disk_name);
    // readlink adds no terminator, so one byte is held back for it. A failed read passes a null
    // target on to the classification.
    ssize_t n = readlink(path, link, sizeof(link) - 1);
    const char *target = nullptr;
    if (n >= 0) {
        link[n] = '\0';
        target = link;
    }
    return tarnwick_classify_dev_type(disk->disk_name, target, disk->major, disk->minor, "/proc/devices");
}

} // namespace

// The order matters: the names come first because every later step builds its paths from them, and
// the device numbers must be set before the type and the system-disk check use them.
int tarnwick_get_disk_info(const char *name, tarnwick_disk *disk)
{
    tarnwick_syslog(2, "get disk info %s\n", name);
    tarnwick_fill_disk_names(disk, name);

    disk->is4kn = get_4kn_flag(disk);
    tarnwick_syslog(2, "is 4k native disk <%s> <%d>\n", disk->disk_name, disk->is4kn);

    disk->size_in_byte = get_disk_size(disk);
    get_dev_numbers(disk);
    disk->type = get_dev_type(disk);

    // The texts start empty because a missing sysfs file leaves its buffer untouched.
    char vendor[64] = {0};
    char model[128] = {0};
    tarnwick_get_sys_file_line(vendor, sizeof(vendor), "/sys/block/%s/device/vendor", disk->disk_name);
    char device[64] = {0};
    tarnwick_get_sys_file_line(model, sizeof(model), "/sys/block/%s/device/model", disk->disk_name);
    tarnwick_get_sys_file_line(device, sizeof(device), "/sys/block/%s/device/device", disk->disk_name);
    tarnwick_model_text(vendor, model, device, tarnwick_dev_type_name(disk->type), disk->disk_model, 255);

    tarnwick_fill_size_text(disk);
    // The probe clears the record from installed to its end, so system_disk, system_reason and
    // identity have to be filled after it.
    tarnwick_get_tarn_data(disk);

    disk->system_disk = tarnwick_system_disk_reason(static_cast<unsigned>(disk->major),
                                                    static_cast<unsigned>(disk->minor), disk->system_reason,
                                                    sizeof(disk->system_reason));
    if (disk->system_disk)
        tarnwick_syslog(2, "%s is a system disk: %s\n", disk->disk_path, disk->system_reason);
    int fd = open(disk->disk_path, O_RDONLY | O_CLOEXEC);
    // A failure is only logged: identity.valid stays 0, and tarnwick_identity_differs then reports
    // a difference whatever is read later.
    if (fd < 0 || tarnwick_identity_read(fd, disk->disk_name, &disk->identity) != 0)
        tarnwick_syslog(2, "cannot read the identity of %s\n", disk->disk_path);
    if (fd >= 0)
        close(fd);
    return 0;
}
