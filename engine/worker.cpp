// What the install, update and clean jobs share: the unmount, the flush and close of the disk,
// the kernel's re-reading of the table and the end of a worker.
#include "worker.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "boot_unxz.h"
#include "boot_write.h"
#include "fail_reason.h"
#include "log.h"
#include "status.h"

// The mount state is read a second time after the attempt, and that reading decides: the unmount
// call's own outcome is not looked at. Returning 1 leaves the caller to end the job before
// anything is written.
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

int tarnwick_close_disk(int fd, const tarnwick_disk *disk)
{
    // On Linux the descriptor number is released even when close reports an error. The update job
    // therefore passes -1 to tarnwick_worker_end after this call; closing the number twice could
    // hit a descriptor another thread has opened since.
    if (close(fd) == 0)
        return 0;
    tarnwick_syslog(1, "failed to close %s err:%d\n", disk->disk_path, errno);
    return 1;
}

int tarnwick_flush(int fd)
{
    if (fsync(fd) == 0)
        return 0;
    // Saved first, because the logging call may change errno before strerror needs it.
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
    if (rc == 0)
        tarnwick_syslog(1, "re-read partition table of %s\n", devpath);
    else
        tarnwick_syslog(1, "kernel did not re-read partition table of %s err:%d\n", devpath, err);
    const char *slash = strrchr(devpath, '/');
    tarnwick_set_partition_nodes(fd, slash ? slash + 1 : devpath);
    close(fd);
}

int tarnwick_job_begin(tarnwick_thread_data *data, const char *thread_name, int style)
{
    const tarnwick_disk *disk = &data->disk;
    int fd = data->fd;
    tarnwick_syslog(2, "%s run ...\n", thread_name);
    g_current_progress.store(2);
    tarnwick_syslog(2, "check disk %s\n", disk->disk_name);
    if (tarnwick_unmount_for_write(disk) != 0)
        return tarnwick_worker_end(data, fd, 1, nullptr);
    tarnwick_syslog(1, "disk is not mounted now, we can do continue ...\n");

    // Both images are decoded and made ready before the first write: a package that cannot give
    // them leaves the disk as it was.
    g_current_progress.store(4);
    int stage1_rc = 0, efi_rc = -1, edit_rc = -1; // -1: still to be done here
    if (data->decode) {
        tarnwick_decode_ahead_take(data->decode, &data->images, &stage1_rc, &efi_rc, &edit_rc);
        data->decode = nullptr;
    } else {
        stage1_rc = tarnwick_unxz_job_stage1(&data->images);
    }
    if (stage1_rc != 0)
        return tarnwick_worker_end(data, fd, 1, "Failed to decode boot/core.img.xz ...\n");
    if (tarnwick_stage1_fits(&data->images, style) != 0)
        return tarnwick_worker_end(data, fd, 1, "tarnwick_write_legacy_grub failed ...\n");
    g_current_progress.store(5);
    if (efi_rc < 0)
        efi_rc = tarnwick_unxz_job_efipart(&data->images);
    if (efi_rc != 0)
        return tarnwick_worker_end(data, fd, 1, "Failed to decode tarnwick/tarnwick.disk.img.xz ...\n");
    int prepared = edit_rc < 0 ? tarnwick_prepare_efipart(&data->images, data->secure_boot)
                               : tarnwick_efipart_prepared(data->secure_boot, edit_rc);
    if (prepared != 0)
        return tarnwick_worker_end(data, fd, 1, "Failed to format part2 efi ...\n");
    return 0;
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
    // The images go before the end is announced: a caller that waits for it finds the memory back.
    tarnwick_decode_ahead_drop(data->decode);
    data->decode = nullptr;
    free(data->edges_at_open);
    data->edges_at_open = nullptr;
    tarn_boot_images_free(&data->images);
    tarnwick_status_end(failed);
    free(data);
    return failed;
}

void tarnwick_log_rule(int width)
{
    char line[128];
    // The line needs width + 2 bytes: at 126 the newline goes to index 126 and the terminator to
    // 127, the last of the buffer.
    if (width < 0 || width > 126)
        return;
    memset(line, '=', static_cast<size_t>(width));
    line[width] = '\n';
    line[width + 1] = '\0';
    tarnwick_syslog(1, "%s", line);
}
