// The last step of a writing request: the disk opened for the job, after every check that the
// device is still the one the user chose and is not the running system.
#include "request.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "disk_in_use.h"
#include "disk_io.h"
#include "dispatcher.h"
#include "fail_reason.h"
#include "log.h"

int tarnwick_refuse_system_disk(const tarnwick_disk *disk)
{
    char reason[160] = "";
    struct stat st;
    bool is_system = tarnwick_system_disk_reason(static_cast<unsigned>(disk->major), static_cast<unsigned>(disk->minor),
                                                 reason, sizeof(reason)) != 0;
    if (!is_system && stat(disk->disk_path, &st) == 0 && S_ISBLK(st.st_mode))
        is_system = tarnwick_system_disk_reason(major(st.st_rdev), minor(st.st_rdev), reason, sizeof(reason)) != 0;
    if (!is_system)
        return 0;
    tarnwick_fail("%s is the system disk (it %s); it is not touched", disk->disk_path, reason);
    return 1;
}

namespace {

// The record was filled at the last refresh; a stick pulled and another one plugged in under the
// same name since then (or a loop device attached to another file) must not be written with what
// the user was shown of the old one. 1 when the device behind fd is still the disk probed.
int still_the_probed_disk(int fd, const tarnwick_disk *disk, uint8_t *edges)
{
    tarnwick_disk_identity now;
    char why[96] = "";
    tarnwick_identity_read(fd, disk->disk_name, &now, edges);
    if (tarnwick_identity_differs(&disk->identity, &now, why, sizeof(why))) {
        tarnwick_fail("disk %s changed since it was probed: %s", disk->disk_path, why);
        return 0;
    }
    char other[64] = "";
    if (tarnwick_loop_sibling(disk->disk_name, &now, other, sizeof(other))) {
        tarnwick_fail("disk %s shares its backing file with /dev/%s: two loop devices over one file are one disk, and "
                      "it is not written while the other exists",
                      disk->disk_path, other);
        return 0;
    }
    if (now.rdev != 0 && tarnwick_loop_over_disk(major(now.rdev), minor(now.rdev), other, sizeof(other))) {
        tarnwick_fail("disk %s is in use: the loop device /dev/%s reads and writes it", disk->disk_path, other);
        return 0;
    }
    return 1;
}

// After the exclusive open failed with err: a look at the device, read-only and not exclusive,
// tells whether the failure is the probed disk's own. A disk taken away since the probe is
// reported as changed, not with the state of whatever has its name now (another disk, in use by
// whoever attached it, or a device being torn down); 1 when it is still the disk probed.
int failure_is_the_probed_disks(const tarnwick_disk *disk, int err)
{
    int look = open(disk->disk_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (look < 0) {
        int gone = errno;
        if (gone != ENXIO && gone != ENODEV && gone != ENOENT && gone != ENOMEDIUM)
            return 1;
        tarnwick_fail("disk %s changed since it was probed: it is gone (%s)", disk->disk_path, strerror(gone));
        return 0;
    }
    int same = still_the_probed_disk(look, disk, nullptr);
    close(look);
    if (!same)
        tarnwick_syslog(1, "the open for writing failed with err:%d, and the device is not the disk probed\n", err);
    return same;
}

// Opens the device read-write and exclusively; -1 on failure (logged with fmt, which takes the
// path, the descriptor and the error number).
int open_disk_exclusive(const tarnwick_disk *disk, const char *fmt)
{
    int fd = open(disk->disk_path, O_RDWR | O_EXCL | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        tarnwick_syslog(1, fmt, disk->disk_path, fd, err);
        if (!failure_is_the_probed_disks(disk, err))
            return -1;
        if (err == EBUSY)
            tarnwick_fail("disk %s is in use by a mounted file system or another program (%s)", disk->disk_name,
                          strerror(err));
        else if (tarnwick_errno_write_protected(err))
            tarnwick_reason_note(TARN_WRITE_PROTECTED_TEXT);
        else
            tarnwick_fail("disk %s cannot be opened for writing: %s", disk->disk_path, strerror(err));
        return -1;
    }
    // A write-protected stick or a read-only loop device opens for writing and refuses each write.
    int ro = 0;
    if (ioctl(fd, BLKROGET, &ro) == 0 && ro) {
        tarnwick_syslog(1, "disk %s is read-only (BLKROGET 1)\n", disk->disk_path);
        tarnwick_reason_note(TARN_WRITE_PROTECTED_TEXT);
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int tarnwick_open_for_request(const tarnwick_disk *disk, const char *what, uint8_t *edges)
{
    // Before anything else, unmounting included: nothing of the running system is touched.
    if (tarnwick_refuse_system_disk(disk)) {
        tarnwick_reply_result("failed");
        return -1;
    }
    // A look that changes nothing comes before the unmount: a disk that is not the one the user
    // chose keeps its mounts. A disk with nothing mounted is not unmounted at all, and a mount
    // that appears meanwhile makes the exclusive open below fail: the look is needed only before
    // an unmount.
    if (tarnwick_is_disk_mounted(disk->disk_path)) {
        int look = open(disk->disk_path, O_RDONLY | O_CLOEXEC);
        if (look < 0) {
            int err = errno;
            tarnwick_syslog(1, "failed to open %s fd:%d err:%d\n", disk->disk_path, look, err);
            tarnwick_fail("disk %s cannot be opened: %s", disk->disk_path, strerror(err));
            tarnwick_reply_result("failed");
            return -1;
        }
        int same = still_the_probed_disk(look, disk, nullptr);
        close(look);
        if (!same || tarnwick_unmount_for_write(disk) != 0) {
            tarnwick_reply_result("failed");
            return -1;
        }
    }
    tarnwick_syslog(1, "disk is not mounted now, we can do the %s ...\n", what);
    int fd = open_disk_exclusive(disk, "failed to open %s fd:%d err:%d\n");
    if (fd < 0) {
        tarnwick_reply_result("failed");
        return -1;
    }
    // A file system mounted since (one whose driver does not hold the disk exclusively) is not
    // written under.
    if (tarnwick_is_disk_mounted(disk->disk_path)) {
        tarnwick_fail("disk %s is in use: a file system on it was mounted while it was opened", disk->disk_name);
        close(fd);
        tarnwick_reply_result("failed");
        return -1;
    }
    // Again on the descriptor that is written: the disk may have been swapped during the unmount.
    if (!still_the_probed_disk(fd, disk, edges)) {
        close(fd);
        tarnwick_reply_result("failed");
        return -1;
    }
    return fd;
}

int tarnwick_head_unchanged(int fd, const tarnwick_disk *disk, const uint8_t *head_now)
{
    uint8_t *head = nullptr;
    int same;
    if (head_now) {
        same = memcmp(head_now, disk->head_sectors, TARN_HEAD_SECTORS_SIZE) == 0;
    } else {
        head = static_cast<uint8_t *>(malloc(TARN_HEAD_SECTORS_SIZE));
        same = head &&
               tarn_pread_full(fd, head, TARN_HEAD_SECTORS_SIZE, 0) == static_cast<ssize_t>(TARN_HEAD_SECTORS_SIZE) &&
               memcmp(head, disk->head_sectors, TARN_HEAD_SECTORS_SIZE) == 0;
    }
    free(head);
    if (!same)
        tarnwick_fail("disk %s changed since it was probed: its partition table differs", disk->disk_path);
    return same;
}
