// Making a live ISO's persistence file on the data partition (persist.h).
#include "persist.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "disk.h"
#include "disk_io.h"
#include "exfat_locate.h"
#include "fail_reason.h"
#include "layout.h"
#include "log.h"
#include "ntfs_locate.h"
#include "run_logged.h"
#include "status.h"
#include "worker.h"

namespace {

const size_t kIsoSector = 2048;
const size_t kMaxRootDir = 1u << 20;
const size_t kMaxPieces = 4096; // what the live add-on maps
const size_t kBlock = 1u << 20;

uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

bool same_ci(const char *name, size_t len, const char *want)
{
    size_t n = strlen(want);
    // ISO 9660 names of folders carry no version; files end in ";1"
    if (len != n)
        return false;
    for (size_t i = 0; i < n; i++)
        if ((name[i] | 0x20) != (want[i] | 0x20))
            return false;
    return true;
}

// Where partition 1 lies, from the table the probe kept (MBR entry 1 or GPT entry 1).
bool part1_range(const tarnwick_disk *disk, uint64_t *offset, uint64_t *bytes)
{
    const uint8_t *h = disk->head_sectors;
    uint64_t first = 0, count = 0;
    if (disk->installed_partstyle == 1) {
        const uint8_t *e = h + 1024;
        first = le32(e + 32) | (uint64_t(le32(e + 36)) << 32);
        uint64_t last = le32(e + 40) | (uint64_t(le32(e + 44)) << 32);
        count = last >= first ? last - first + 1 : 0;
    } else {
        first = le32(h + 446 + 8);
        count = le32(h + 446 + 12);
    }
    if (first != TARN_PART1_START_SECTOR || count == 0 || (first + count) * 512 > disk->size_in_byte)
        return false;
    *offset = first * 512;
    *bytes = count * 512;
    return true;
}

// A loop device over bytes of the disk's descriptor, detached by the kernel once closed.
int attach_loop(int disk_fd, uint64_t offset, uint64_t bytes, char *path, size_t path_len)
{
    int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (ctl < 0)
        return -1;
    int fd = -1;
    for (int tries = 0; tries < 16 && fd < 0; tries++) {
        int n = ioctl(ctl, LOOP_CTL_GET_FREE);
        if (n < 0)
            break;
        snprintf(path, path_len, "/dev/loop%d", n);
        int dev = open(path, O_RDWR | O_CLOEXEC);
        if (dev < 0)
            continue;
        loop_config cfg;
        memset(&cfg, 0, sizeof(cfg));
        cfg.fd = static_cast<uint32_t>(disk_fd);
        cfg.info.lo_offset = offset;
        cfg.info.lo_sizelimit = bytes;
        cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        strncpy(reinterpret_cast<char *>(cfg.info.lo_file_name), "tarnwick-data", LO_NAME_SIZE - 1);
        if (ioctl(dev, LOOP_CONFIGURE, &cfg) == 0)
            fd = dev;
        else
            close(dev); // taken meanwhile by someone else: the next free one
    }
    close(ctl);
    return fd;
}

// A FUSE driver's process still holding the mount point dir (its argument), if any.
bool fuse_daemon_alive(const char *dir)
{
    DIR *d = opendir("/proc");
    if (!d)
        return false;
    bool alive = false;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::string file = std::string("/proc/") + e->d_name + "/cmdline";
        int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof(buf) - 1);
        close(fd);
        for (ssize_t at = 0; n > 0 && at < n; at += ssize_t(strlen(buf + at)) + 1) {
            buf[n] = 0;
            if (strcmp(buf + at, dir) == 0)
                alive = true;
        }
    }
    closedir(d);
    return alive;
}

struct data_mount {
    char dir[64] = "";
    bool mounted = false;
    bool fuse = false;
};

int mount_data(const char *loop, bool ntfs, data_mount *m)
{
    const unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
    if (!ntfs && mount(loop, m->dir, "exfat", flags, nullptr) == 0) {
        m->mounted = true;
        return 0;
    }
    int kernel_err = errno;
    const char *helper = ntfs ? "/usr/bin/ntfs-3g" : "/usr/sbin/mount.exfat-fuse";
    if (access(helper, X_OK) != 0) {
        if (ntfs)
            tarnwick_fail("the data partition cannot be mounted: %s (package ntfs-3g) is not installed", helper);
        else
            tarnwick_fail("the data partition cannot be mounted: the kernel's exFAT driver refuses it (%s) and %s "
                          "(package exfat-fuse) is not installed",
                          strerror(kernel_err), helper);
        return 1;
    }
    const char *argv[] = {helper, "-o", "nosuid,nodev,noexec", loop, m->dir, nullptr};
    char why[256];
    int rc = tarnwick_run_logged(argv, tarnwick_run_opts{nullptr, nullptr, -1}, why, sizeof(why));
    if (rc != 0) {
        tarnwick_fail("%s could not mount the data partition (status %d): %s", helper, rc, why[0] ? why : "no message");
        return 1;
    }
    m->mounted = true;
    m->fuse = true;
    return 0;
}

// Unmounts and, for a FUSE driver, waits until its process has ended: it writes its last sectors
// after the unmount returns. 0, or 1 with the reason kept.
int unmount_data(data_mount *m)
{
    if (!m->mounted)
        return 0;
    sync();
    int rc = -1;
    for (int i = 0; i < 50 && rc != 0; i++) {
        rc = umount(m->dir);
        if (rc != 0)
            usleep(100000);
    }
    if (rc != 0) {
        tarnwick_fail("the data partition could not be unmounted from %s: %s", m->dir, strerror(errno));
        return 1;
    }
    m->mounted = false;
    for (int i = 0; m->fuse && i < 600 && fuse_daemon_alive(m->dir); i++)
        usleep(50000);
    if (m->fuse && fuse_daemon_alive(m->dir)) {
        tarnwick_fail("the file-system driver of the data partition did not end after the unmount");
        return 1;
    }
    return 0;
}

// Opens the folder of path (relative to the mount's root descriptor), refusing links on the way:
// the names come from the user, and a link on NTFS could lead out of the partition.
int open_folder(int root, const std::string &path, std::string *leaf)
{
    int dir = dup(root);
    size_t at = 1;
    for (;;) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) {
            *leaf = path.substr(at);
            return dir;
        }
        std::string part = path.substr(at, slash - at);
        at = slash + 1;
        if (part.empty())
            continue;
        int next = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dir);
        if (next < 0)
            return -1;
        dir = next;
    }
}

// The file system's tree of the family: persistence.conf or the overlay's folders.
bool fill_tree(const char *tree, const std::string &family, const char **label)
{
    std::string t = tree;
    if (family == "live-boot") {
        *label = "persistence";
        FILE *f = fopen((t + "/persistence.conf").c_str(), "we");
        return f && fputs("/ union\n", f) >= 0 && fclose(f) == 0;
    }
    if (family == "casper") {
        *label = "casper-rw";
        return true;
    }
    *label = "overlay";
    if (family == "dracut")
        return mkdir((t + "/LiveOS").c_str(), 0755) == 0 && mkdir((t + "/LiveOS/overlay").c_str(), 0755) == 0 &&
               mkdir((t + "/LiveOS/ovlwork").c_str(), 0755) == 0;
    return true;
}

void remove_tree(const char *tree)
{
    std::string t = tree;
    for (const char *f : {"/persistence.conf", "/LiveOS/overlay", "/LiveOS/ovlwork", "/LiveOS"}) {
        unlink((t + f).c_str());
        rmdir((t + f).c_str());
    }
    rmdir(tree);
}

// Writes size bytes of zeros and the ext4 file system into the new file fd (at path for mkfs).
int make_file_system(int fd, const std::string &path, uint64_t size, const std::string &family)
{
    std::vector<uint8_t> zeros(kBlock, 0);
    const uint64_t steps = TARN_PERSIST_PROGRESS_MKFS - TARN_PERSIST_PROGRESS_WRITE;
    for (uint64_t at = 0; at < size; at += kBlock) {
        g_current_progress.store(static_cast<uint32_t>(TARN_PERSIST_PROGRESS_WRITE + at * steps / size));
        if (tarn_pwrite_full(fd, zeros.data(), kBlock, at) != static_cast<ssize_t>(kBlock)) {
            tarnwick_fail("writing the persistence file failed at byte %llu: %s", (unsigned long long)at, strerror(errno));
            return 1;
        }
    }
    if (fsync(fd) != 0) {
        tarnwick_fail("flushing the persistence file failed: %s", strerror(errno));
        return 1;
    }
    g_current_progress.store(TARN_PERSIST_PROGRESS_MKFS);
    char tree[] = "/run/tarnwick-persist-tree-XXXXXX";
    const char *label = "";
    if (!mkdtemp(tree)) {
        tarnwick_fail("no private folder for the persistence file's contents: %s", strerror(errno));
        return 1;
    }
    int rc = 1;
    if (chmod(tree, 0755) == 0 && fill_tree(tree, family, &label)) {
        const char *mkfs[] = {"/usr/sbin/mkfs.ext4", "-q", "-F", "-L", label, "-E",
                              "nodiscard,lazy_itable_init=0,lazy_journal_init=0", "-d", tree, path.c_str(), nullptr};
        const char *check[] = {"/usr/sbin/e2fsck", "-n", "-f", path.c_str(), nullptr};
        char why[256];
        int st = tarnwick_run_logged(mkfs, tarnwick_run_opts{nullptr, nullptr, -1}, why, sizeof(why));
        if (st != 0) {
            tarnwick_fail("mkfs.ext4 could not make the persistence file system (status %d): %s", st, why[0] ? why : "no message");
        } else {
            g_current_progress.store(TARN_PERSIST_PROGRESS_VERIFY);
            st = tarnwick_run_logged(check, tarnwick_run_opts{nullptr, nullptr, -1}, why, sizeof(why));
            if (st != 0)
                tarnwick_fail("e2fsck finds the new persistence file system damaged (status %d): %s", st, why);
            else if (fsync(fd) != 0)
                tarnwick_fail("flushing the persistence file failed: %s", strerror(errno));
            else
                rc = 0;
        }
    } else {
        tarnwick_fail("the persistence file's contents could not be prepared: %s", strerror(errno));
    }
    remove_tree(tree);
    return rc;
}

// The file found again on the unmounted partition by the live add-on's readers.
int check_readable(int part_fd, uint64_t part_bytes, bool ntfs, const std::string &path, uint64_t size)
{
    std::string why;
    uint64_t found = 0;
    size_t pieces = 0;
    bool ok;
    if (ntfs) {
        tarn_ntfs::ntfs_volume vol;
        std::vector<tarn_ntfs::ntfs_extent> ext;
        ok = tarn_ntfs::ntfs_volume_open(&vol, part_fd, part_bytes, &why) &&
             tarn_ntfs::ntfs_locate_file(vol, path, kMaxPieces, &ext, &found, &why);
        pieces = ext.size();
    } else {
        tarn_exfat::exfat_volume vol;
        std::vector<tarn_exfat::exfat_extent> ext;
        ok = tarn_exfat::exfat_volume_open(&vol, part_fd, part_bytes, &why) &&
             tarn_exfat::exfat_locate_file(vol, path, kMaxPieces, &ext, &found, &why);
        pieces = ext.size();
    }
    if (!ok || found != size) {
        tarnwick_fail("the live add-on could not use the new persistence file: %s", ok ? "it has the wrong size" : why.c_str());
        return 1;
    }
    tarnwick_syslog(1, "persistence file %s: %llu bytes in %zu piece(s)\n", path.c_str(), (unsigned long long)size, pieces);
    return 0;
}

int persist_on_mount(const data_mount &m, const std::string &iso, const std::string &persist, uint64_t size,
                     std::string *made)
{
    int root = open(m.dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string iso_leaf, leaf;
    int dir = root >= 0 ? open_folder(root, iso, &iso_leaf) : -1;
    if (root >= 0)
        close(root);
    if (dir < 0) {
        tarnwick_fail("the folder of %s is not on the data partition (or is a link)", iso.c_str());
        return 1;
    }
    leaf = persist.substr(persist.rfind('/') + 1);
    int rc = 1;
    int iso_fd = openat(dir, iso_leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    std::string family;
    if (iso_fd < 0 || fstat(iso_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        tarnwick_fail("%s is not a file on the data partition", iso.c_str());
    } else if ((family = tarnwick_iso_live_family(iso_fd)).empty()) {
        tarnwick_fail("%s is no live system Tarnwick can give a persistence file (live-boot, dracut, casper or "
                      "archiso)", iso.c_str());
    } else {
        int fd = openat(dir, leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST)
                tarnwick_fail("%s exists already; it is kept as it is (delete it first to make a new one)",
                              persist.c_str());
            else
                tarnwick_fail("%s cannot be created: %s", persist.c_str(), strerror(errno));
        } else {
            tarnwick_syslog(1, "making %s (%s, %llu MiB)\n", persist.c_str(), family.c_str(),
                            (unsigned long long)(size >> 20));
            *made = family;
            // mkfs.ext4 opens it by its path in the private mount, whose folders were just walked
            // without links
            rc = make_file_system(fd, std::string(m.dir) + persist, size, family);
            close(fd);
            if (rc != 0)
                unlinkat(dir, leaf.c_str(), 0); // nothing half-made stays behind
        }
    }
    if (iso_fd >= 0)
        close(iso_fd);
    close(dir);
    return rc;
}

// Waits until the kernel has let go of the loop device over the disk (path "/dev/loopN"): it
// detaches an autoclear loop device after its last close, not at once, and until then the loop
// holds the disk open and an exclusive open of it (the next job's) fails as busy. 0 once it has
// let go, 1 after 10 seconds (logged).
int wait_loop_released(const char *loop, const char *disk_path)
{
    char backing[96];
    snprintf(backing, sizeof(backing), "/sys/block/%s/loop/backing_file", loop + 5);
    for (int i = 0; i < 200; i++) {
        char line[256] = "";
        FILE *f = fopen(backing, "re");
        if (!f)
            return 0;
        bool read = fgets(line, sizeof(line), f) != nullptr;
        fclose(f);
        line[strcspn(line, "\n")] = '\0';
        if (!read || strcmp(line, disk_path) != 0)
            return 0; // detached, or taken by someone else since
        usleep(50000);
    }
    tarnwick_syslog(1, "%s still holds %s after 10 seconds\n", loop, disk_path);
    return 1;
}

// Removes the file made when the check after the unmount fails.
void remove_made(const char *loop, bool ntfs, const std::string &persist)
{
    data_mount m;
    snprintf(m.dir, sizeof(m.dir), "/run/tarnwick-persist-XXXXXX");
    if (!mkdtemp(m.dir) || mount_data(loop, ntfs, &m) != 0)
        return;
    std::string path = std::string(m.dir) + persist;
    unlink(path.c_str());
    unmount_data(&m);
    rmdir(m.dir);
}

} // namespace

std::string tarnwick_iso_live_family(int fd)
{
    uint8_t pvd[kIsoSector];
    if (tarn_pread_full(fd, pvd, sizeof(pvd), 16 * kIsoSector) != static_cast<ssize_t>(sizeof(pvd)) || pvd[0] != 1 ||
        memcmp(pvd + 1, "CD001", 5) != 0)
        return "";
    const uint8_t *root = pvd + 156;
    uint64_t at = uint64_t(le32(root + 2)) * kIsoSector;
    uint32_t len = le32(root + 10);
    if (len == 0 || len > kMaxRootDir)
        return "";
    std::vector<uint8_t> dir(len);
    if (tarn_pread_full(fd, dir.data(), len, at) != static_cast<ssize_t>(len))
        return "";
    bool live = false, liveos = false, casper = false, arch = false;
    for (size_t p = 0; p + 34 <= len;) {
        uint8_t rec = dir[p];
        if (rec == 0) { // the rest of this sector is empty
            p = (p / kIsoSector + 1) * kIsoSector;
            continue;
        }
        uint8_t name_len = dir[p + 32];
        if (rec < 34 || p + rec > len || 33u + name_len > rec)
            return "";
        const char *name = reinterpret_cast<const char *>(&dir[p + 33]);
        if (dir[p + 25] & 0x02) {
            live |= same_ci(name, name_len, "live");
            liveos |= same_ci(name, name_len, "liveos");
            casper |= same_ci(name, name_len, "casper");
            arch |= same_ci(name, name_len, "arch");
        }
        p += rec;
    }
    // in the menu's order of recognition
    if (live)
        return "live-boot";
    if (liveos)
        return "dracut";
    if (casper)
        return "casper";
    if (arch)
        return "archiso";
    return "";
}

std::string tarnwick_persist_path(const char *iso)
{
    std::string p = iso ? iso : "";
    if (p.size() < 5 || p.size() > 1024 || p[0] != '/' || p.back() == '/')
        return "";
    for (char c : p)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '\\')
            return "";
    std::string ext = p.substr(p.size() - 4);
    for (char &c : ext)
        c = static_cast<char>(c | 0x20);
    if (ext != ".iso")
        return "";
    for (size_t at = 0; at != std::string::npos;) {
        size_t next = p.find('/', at + 1);
        std::string part = p.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        if (part == "." || part == "..")
            return "";
        at = next;
    }
    return p.substr(0, p.size() - 4) + ".persist";
}

int tarnwick_run_persist(int fd, const tarnwick_disk *disk, const char *iso, uint32_t size_mib)
{
    std::string persist = tarnwick_persist_path(iso);
    uint64_t offset = 0, bytes = 0;
    uint64_t size = uint64_t(size_mib) << 20;
    if (persist.empty()) {
        tarnwick_fail("%s is not the path of an ISO file on the data partition (/folder/name.iso)", iso);
        close(fd);
        return 1;
    }
    if (!part1_range(disk, &offset, &bytes)) {
        tarnwick_fail("disk %s has no data partition where Tarnwick puts it", disk->disk_path);
        close(fd);
        return 1;
    }
    uint8_t boot[512];
    bool ntfs = false;
    uint64_t serial = 0;
    uint32_t exserial = 0;
    if (tarn_pread_full(fd, boot, sizeof(boot), offset) != static_cast<ssize_t>(sizeof(boot))) {
        tarnwick_fail("the data partition of %s cannot be read: %s", disk->disk_path, strerror(errno));
        close(fd);
        return 1;
    }
    if (tarn_ntfs::ntfs_boot_sector_serial(boot, &serial)) {
        ntfs = true;
    } else if (!tarn_exfat::exfat_boot_sector_serial(boot, &exserial)) {
        tarnwick_fail("the data partition of %s holds neither exFAT nor NTFS", disk->disk_path);
        close(fd);
        return 1;
    }
    if (size + (64u << 20) > bytes) {
        tarnwick_fail("a persistence file of %u MiB does not fit the data partition", size_mib);
        close(fd);
        return 1;
    }
    char loop[32];
    int loop_fd = attach_loop(fd, offset, bytes, loop, sizeof(loop));
    if (loop_fd < 0) {
        tarnwick_fail("no loop device for the data partition: %s", strerror(errno));
        close(fd);
        return 1;
    }
    tarnwick_syslog(1, "data partition of %s (%s) on %s\n", disk->disk_path, ntfs ? "NTFS" : "exFAT", loop);
    g_current_progress.store(2);
    // The file system is checked before anything is written into it.
    const char *fsck_ntfs[] = {"/usr/bin/ntfsfix", "--no-action", loop, nullptr};
    const char *fsck_exfat[] = {"/usr/sbin/fsck.exfat", "-n", loop, nullptr};
    char why[256];
    int st = tarnwick_run_logged(ntfs ? fsck_ntfs : fsck_exfat, tarnwick_run_opts{nullptr, nullptr, -1}, why, sizeof(why));
    int rc = 1;
    std::string family;
    data_mount m;
    snprintf(m.dir, sizeof(m.dir), "/run/tarnwick-persist-XXXXXX");
    if (st != 0) {
        tarnwick_fail("the data partition's file system is damaged or could not be checked (%s, status %d): %s; "
                      "nothing was written",
                      ntfs ? "ntfsfix" : "fsck.exfat", st, why[0] ? why : "no message");
    } else if (!mkdtemp(m.dir)) {
        tarnwick_fail("no private folder to mount the data partition: %s", strerror(errno));
    } else {
        if (mount_data(loop, ntfs, &m) == 0) {
            rc = persist_on_mount(m, iso, persist, size, &family);
            g_current_progress.store(TARN_PERSIST_PROGRESS_VERIFY + 2);
            if (unmount_data(&m) != 0)
                rc = 1;
            g_current_progress.store(TARN_PERSIST_PROGRESS_VERIFY + 3);
            if (rc == 0 && check_readable(loop_fd, bytes, ntfs, persist, size) != 0) {
                remove_made(loop, ntfs, persist);
                rc = 1;
            }
        }
        rmdir(m.dir);
    }
    close(loop_fd);
    wait_loop_released(loop, disk->disk_path);
    rc |= tarnwick_close_disk(fd, disk);
    if (rc == 0)
        tarnwick_syslog(1, "%s is ready (%s)\n", persist.c_str(), family.c_str());
    return rc;
}

void *tarnwick_persist_thread(void *arg)
{
    tarnwick_thread_data *data = static_cast<tarnwick_thread_data *>(arg);
    // tarnwick_run_persist closes the disk itself, whatever happens.
    int failed = tarnwick_run_persist(data->fd, &data->disk, data->persist_iso, data->persist_mib) != 0;
    tarnwick_worker_end(data, -1, failed, nullptr);
    return nullptr;
}

tarnwick_persist_step tarnwick_persist_step_of_percent(int percent)
{
    uint32_t progress = TARN_PROGRESS_IDLE;
    for (uint32_t p = 0; p <= TARN_PROGRESS_IDLE; p++) {
        if (static_cast<int>(tarnwick_progress_percent(p)) >= percent) {
            progress = p;
            break;
        }
    }
    if (progress >= TARN_PROGRESS_IDLE)
        return TARN_PERSIST_STEP_DONE;
    if (progress >= TARN_PERSIST_PROGRESS_VERIFY)
        return TARN_PERSIST_STEP_VERIFY;
    if (progress >= TARN_PERSIST_PROGRESS_MKFS)
        return TARN_PERSIST_STEP_MKFS;
    if (progress >= TARN_PERSIST_PROGRESS_WRITE)
        return TARN_PERSIST_STEP_WRITE;
    return TARN_PERSIST_STEP_CHECK_PART;
}

const char *tarnwick_persist_step_name(tarnwick_persist_step step)
{
    switch (step) {
    case TARN_PERSIST_STEP_CHECK_PART:
        return "checking the data partition";
    case TARN_PERSIST_STEP_WRITE:
        return "writing the persistence file";
    case TARN_PERSIST_STEP_MKFS:
        return "making its ext4 file system";
    case TARN_PERSIST_STEP_VERIFY:
        return "checking the persistence file";
    case TARN_PERSIST_STEP_DONE:
        break;
    }
    return "finished";
}
