// Disk lookup, unmount, exclusive open and thread start for the writing requests.
#include "worker.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "disk_io.h"
#include "dispatcher.h"
#include "fail_reason.h"
#include "log.h"
#include "status.h"

tarnwick_disk *tarnwick_find_disk(const char *name)
{
    int i = tarnwick_disk_table_find(name);
    if (i >= 0)
        return &g_disk_list[i];
    tarnwick_fail("disk %s not found", name);
    return nullptr;
}

int tarnwick_disk_still_present(const tarnwick_disk *disk)
{
    char sys_path[128];
    snprintf(sys_path, sizeof(sys_path), "/sys/block/%s", disk->disk_name);
    if (access(sys_path, F_OK) == 0)
        return 1;
    tarnwick_syslog(1, "File %s not exist anymore\n", sys_path);
    tarnwick_fail("disk %s has gone away", disk->disk_name);
    return 0;
}

int tarnwick_unmount_for_write(const tarnwick_disk *disk)
{
    if (tarnwick_is_disk_mounted(disk->disk_path)) {
        tarnwick_syslog(1, "disk is mounted, now try to unmount it ...\n");
        tarnwick_try_umount_disk(disk->disk_path);
        if (tarnwick_is_disk_mounted(disk->disk_path)) {
            tarnwick_syslog(1, "%s is mounted and can't umount!\n", disk->disk_path);
            tarnwick_fail("disk %s is in use: a file system on it is mounted and cannot be unmounted",
                          disk->disk_name);
            return 1;
        }
    }
    return 0;
}

int tarnwick_open_disk_exclusive(const tarnwick_disk *disk, const char *fmt)
{
    int fd = open(disk->disk_path, O_RDWR | O_EXCL | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        tarnwick_syslog(1, fmt, disk->disk_path, fd, err);
        if (err == EBUSY)
            tarnwick_fail("disk %s is in use by a mounted file system or another program (%s)", disk->disk_name,
                          strerror(err));
        else
            tarnwick_fail("disk %s cannot be opened for writing: %s", disk->disk_path, strerror(err));
    }
    return fd;
}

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

int tarnwick_open_for_request(const tarnwick_disk *disk, const char *what)
{
    // Before anything else, unmounting included: nothing of the running system is touched.
    if (tarnwick_refuse_system_disk(disk)) {
        tarnwick_reply_result("failed");
        return -1;
    }
    if (tarnwick_unmount_for_write(disk) != 0) {
        tarnwick_reply_result("failed");
        return -1;
    }
    tarnwick_syslog(1, "disk is not mounted now, we can do the %s ...\n", what);
    int fd = tarnwick_open_disk_exclusive(disk, "failed to open %s fd:%d err:%d\n");
    if (fd < 0) {
        tarnwick_reply_result("failed");
        return -1;
    }
    // The record was filled at the last refresh; a stick pulled and another one plugged in under
    // the same name since then (or a loop device attached to another file) must not be written
    // with what the user was shown of the old one.
    tarnwick_disk_identity now;
    char why[96] = "";
    tarnwick_identity_read(fd, disk->disk_name, &now);
    if (tarnwick_identity_differs(&disk->identity, &now, why, sizeof(why))) {
        tarnwick_fail("disk %s changed since it was probed: %s", disk->disk_path, why);
        close(fd);
        tarnwick_reply_result("failed");
        return -1;
    }
    char other[64] = "";
    if (tarnwick_loop_sibling(disk->disk_name, &now, other, sizeof(other))) {
        tarnwick_fail("disk %s shares its backing file with /dev/%s: two loop devices over one file are one disk, and "
                      "it is not written while the other exists",
                      disk->disk_path, other);
        close(fd);
        tarnwick_reply_result("failed");
        return -1;
    }
    return fd;
}

int tarnwick_head_unchanged(int fd, const tarnwick_disk *disk)
{
    uint8_t *head = static_cast<uint8_t *>(malloc(TARN_HEAD_SECTORS_SIZE));
    int same = head && tarn_pread_full(fd, head, TARN_HEAD_SECTORS_SIZE, 0) == static_cast<ssize_t>(TARN_HEAD_SECTORS_SIZE) &&
               memcmp(head, disk->head_sectors, TARN_HEAD_SECTORS_SIZE) == 0;
    free(head);
    if (!same)
        tarnwick_fail("disk %s changed since it was probed: its partition table differs", disk->disk_path);
    return same;
}

int tarnwick_close_disk(int fd, const tarnwick_disk *disk)
{
    if (close(fd) == 0)
        return 0;
    tarnwick_syslog(1, "failed to close %s err:%d\n", disk->disk_path, errno);
    return 1;
}

int tarnwick_flush(int fd)
{
    if (fsync(fd) == 0)
        return 0;
    int err = errno;
    tarnwick_syslog(1, "fsync failed err:%d\n", err);
    tarnwick_fail("flushing the disk failed: %s", strerror(err));
    return 1;
}

void tarnwick_reread_partitions(const char *devpath)
{
    // Not exclusive: the kernel refuses to rescan a disk that someone holds exclusively.
    int fd = open(devpath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        tarnwick_syslog(1, "failed to open %s to re-read partitions err:%d\n", devpath, errno);
        return;
    }
    int rc = -1;
    int err = 0;
    for (int attempt = 0; attempt < 20; attempt++) {
        rc = ioctl(fd, BLKRRPART, 0);
        err = errno;
        if (rc == 0 || err != EBUSY)
            break;
        usleep(100000);
    }
    close(fd);
    if (rc == 0)
        tarnwick_syslog(1, "re-read partition table of %s\n", devpath);
    else
        tarnwick_syslog(1, "kernel did not re-read partition table of %s err:%d\n", devpath, err);
}

void tarnwick_launch_worker(const char *type, const tarnwick_disk *disk, int fd, const tarnwick_thread_data &params,
                            void *(*fn)(void *))
{
    tarnwick_syslog(2, "start %s thread %s ...\n", type, disk->disk_model);
    tarnwick_thread_data *data = static_cast<tarnwick_thread_data *>(calloc(1, sizeof(tarnwick_thread_data)));
    if (!data) {
        close(fd);
        tarnwick_fail("no memory to start the %s: %s", type, strerror(errno));
        tarnwick_reply_result("failed");
        return;
    }
    *data = params;
    data->fd = fd;
    data->disk = *disk;
    tarnwick_status_begin(type, data->disk.disk_name);
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t tid;
        rc = pthread_create(&tid, &attr, fn, data);
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        // The engine was marked busy already: it goes back to idle, with the failure as result.
        tarnwick_fail("the %s could not be started: %s", type, strerror(rc));
        tarnwick_worker_end(data, fd, 1, nullptr);
        tarnwick_reply_result("failed");
        return;
    }
    tarnwick_reply_result("success");
}

int tarnwick_worker_end(tarnwick_thread_data *data, int fd, int failed, const char *message)
{
    if (message) {
        tarnwick_syslog(1, "%s", message);
        if (failed)
            tarnwick_reason_note(message);
    }
    if (fd >= 0)
        close(fd);
    tarnwick_status_end(failed);
    free(data);
    return failed;
}

void tarnwick_log_rule(int width)
{
    char line[128];
    if (width < 0 || width > 126)
        return;
    memset(line, '=', static_cast<size_t>(width));
    line[width] = '\n';
    line[width + 1] = '\0';
    tarnwick_syslog(1, "%s", line);
}
