// Reading and comparing a disk's identity.
#include "disk_identity.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <lzma.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "disk_io.h"

namespace {

// A longer hardware text counts only with its first 512 bytes.
const size_t kHwTextMax = 512;
// The kernel's texts that name the hardware behind a disk.
const char *const kHwFiles[] = {"device/wwid", "wwid", "serial", "device/serial", "device/vpd_pg80", "device/vpd_pg83"};

bool edge_crc(int fd, uint64_t offset, size_t len, uint64_t *crc, uint8_t *keep)
{
    uint8_t *buf = keep ? keep : static_cast<uint8_t *>(malloc(len ? len : 1));
    if (!buf)
        return false;
    // Past the page cache: the digest is of what the device holds now, and the read costs the
    // bytes asked for, not a read-ahead window around them.
    long long n = tarnwick_read_uncached(fd, buf, len, offset);
    bool ok = n == static_cast<long long>(len);
    if (ok)
        *crc = lzma_crc64(buf, len, 0);
    if (buf != keep)
        free(buf);
    return ok;
}

// Chains one CRC through the texts that can be read, in the fixed order of kHwFiles, so the same
// disk gives the same value as long as the kernel offers the same texts.
uint64_t hw_crc(const char *name)
{
    uint64_t crc = 0;
    bool any = false;
    for (const char *file : kHwFiles) {
        char path[256];
        snprintf(path, sizeof(path), "/sys/block/%s/%s", name, file);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        uint8_t text[kHwTextMax];
        ssize_t n = tarn_pread_full(fd, text, sizeof(text), 0);
        close(fd);
        if (n <= 0)
            continue;
        any = true;
        // The file's name is hashed ahead of its text, so the same serial found under another name
        // gives another value.
        crc = lzma_crc64(reinterpret_cast<const uint8_t *>(file), strlen(file), crc);
        crc = lzma_crc64(text, static_cast<size_t>(n), crc);
    }
    // 0 is reserved for a disk without any hardware text, so a real checksum of 0 becomes 1.
    return any && crc == 0 ? 1 : crc;
}

bool loop_status(int fd, loop_info64 *info)
{
    memset(info, 0, sizeof(*info));
    return ioctl(fd, LOOP_GET_STATUS64, info) == 0;
}

bool is_loop_name(const char *name)
{
    char path[300];
    snprintf(path, sizeof(path), "/sys/block/%s/loop", name);
    return access(path, F_OK) == 0;
}

// Without a device node to ask: the file named by the loop device's backing_file text.
bool backing_path_is(const char *sys_file, const tarnwick_disk_identity *id)
{
    char path[4096] = {0};
    int fd = open(sys_file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // One byte is held back so that the path stays terminated even when it fills the buffer.
    ssize_t n = tarn_pread_full(fd, path, sizeof(path) - 1, 0);
    close(fd);
    if (n <= 0)
        return false;
    path[strcspn(path, "\n")] = '\0';
    struct stat st;
    // Device and inode are compared rather than the path, so another path to the same file still
    // matches.
    return stat(path, &st) == 0 && static_cast<uint64_t>(st.st_dev) == id->backing_dev &&
           static_cast<uint64_t>(st.st_ino) == id->backing_ino;
}

} // namespace

int tarnwick_identity_read(int fd, const char *name, tarnwick_disk_identity *id, uint8_t *edges)
{
    memset(id, 0, sizeof(*id));
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 1;
    id->rdev = S_ISBLK(st.st_mode) ? st.st_rdev : 0;
    id->size = tarn_fd_size(fd);
    size_t edge = id->size < TARN_IDENTITY_EDGE_BYTES ? static_cast<size_t>(id->size) : TARN_IDENTITY_EDGE_BYTES;
    uint8_t *head = edges;
    uint8_t *tail = edges ? edges + TARN_IDENTITY_EDGE_BYTES : nullptr;
    if (!edge_crc(fd, 0, edge, &id->head_crc, head) || !edge_crc(fd, id->size - edge, edge, &id->tail_crc, tail))
        return 1;
    id->hw_crc = hw_crc(name);
    if (is_loop_name(name)) {
        loop_info64 info;
        if (!loop_status(fd, &info))
            return 1;
        id->is_loop = 1;
        id->backing_dev = info.lo_device;
        id->backing_ino = info.lo_inode;
        id->backing_offset = info.lo_offset;
        id->backing_limit = info.lo_sizelimit;
    }
    id->valid = 1;
    return 0;
}

// Validity is tested first, because two identities that failed to read could otherwise agree in
// their zeros. Size, device number and hardware come before the contents, so the reason given is a
// swapped device rather than changed data where both apply.
int tarnwick_identity_differs(const tarnwick_disk_identity *was, const tarnwick_disk_identity *now, char *why,
                              size_t len)
{
    const char *what = nullptr;
    if (!was->valid)
        what = "it could not be identified when it was probed";
    else if (!now->valid)
        what = "it cannot be identified now";
    else if (now->size != was->size)
        what = "its size differs";
    else if (now->rdev != was->rdev)
        what = "its device number differs";
    else if (now->hw_crc != was->hw_crc)
        what = "its serial number or WWN differs";
    else if (now->is_loop != was->is_loop || now->backing_dev != was->backing_dev ||
             now->backing_ino != was->backing_ino || now->backing_offset != was->backing_offset ||
             now->backing_limit != was->backing_limit)
        what = "it is attached to another file";
    else if (now->head_crc != was->head_crc)
        what = "its first MiB differs";
    else if (now->tail_crc != was->tail_crc)
        what = "its last MiB differs";
    if (!what)
        return 0;
    // A caller that needs only the verdict may pass null for why.
    if (why && len)
        snprintf(why, len, "%s", what);
    return 1;
}

// Returns 0 as well when id is no loop device or /sys/block cannot be opened. The scan stops at
// the first match, so other names just one sibling even if there are more.
int tarnwick_loop_sibling(const char *name, const tarnwick_disk_identity *id, char *other, size_t len)
{
    if (!id->is_loop)
        return 0;
    DIR *dir = opendir("/sys/block");
    if (!dir)
        return 0;
    int found = 0;
    while (struct dirent *ent = readdir(dir)) {
        // The name prefix is a cheap filter; the sysfs loop directory then confirms a loop device.
        // The device itself is skipped, as it would match its own backing file.
        if (strncmp(ent->d_name, "loop", 4) != 0 || strcmp(ent->d_name, name) == 0 || !is_loop_name(ent->d_name))
            continue;
        char backing[320];
        snprintf(backing, sizeof(backing), "/sys/block/%s/loop/backing_file", ent->d_name);
        if (access(backing, F_OK) != 0)
            continue; // not attached
        // The device itself says which inode it reads; opening it read-only changes nothing.
        char node[300];
        snprintf(node, sizeof(node), "/dev/%s", ent->d_name);
        int fd = open(node, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        loop_info64 info;
        bool same = false;
        if (fd >= 0) {
            // Offset and size limit are left out on purpose of the match: two loop devices over
            // different windows of one file still count as siblings.
            same = loop_status(fd, &info) && info.lo_device == id->backing_dev && info.lo_inode == id->backing_ino;
            close(fd);
        } else {
            // Reached when the node cannot be opened, for example because /dev has no entry for
            // it.
            same = backing_path_is(backing, id);
        }
        if (same) {
            if (other && len)
                snprintf(other, len, "%s", ent->d_name);
            found = 1;
            break;
        }
    }
    closedir(dir);
    return found;
}
