// A fault library of the tests, loaded with LD_PRELOAD into a program that writes a disk. It
// counts the write, pwrite and fsync calls made on one device and lets the Nth of them (or the Nth
// and every later one) fail, come up short, vanish silently, or kill the process. Nothing in the
// product knows of it: the faults arrive where a bad disk or a pulled plug would put them.
//
// Environment (all optional; without TARN_FAULT_PATH the library only passes calls through):
//   TARN_FAULT_PATH     the device (or file) whose descriptors count, e.g. /dev/loop7
//   TARN_FAULT_CALL     which calls count: pwrite (pwrite, pwritev), write (write, writev), fsync
//                       (fsync, fdatasync) or any (all of them in one sequence; default); pread
//                       (pread) and close count only when named (a failed close still releases
//                       the descriptor, as on Linux)
//   TARN_FAULT_OFFSET   only preads and writes at this byte offset count (flushes and closes not)
//   TARN_FAULT_NTH      1-based number of the call that goes wrong; 0 counts only (default)
//   TARN_FAULT_MODE     fail (-1 with TARN_FAULT_ERRNO, default EIO), short (half of the bytes),
//                       drop (reports every byte written and writes none; a flush reports success),
//                       kill-before or kill-after (SIGKILL before or after the call is carried out)
//   TARN_FAULT_PERSIST  1: every counted call from the Nth on goes wrong, not only the Nth
//   TARN_FAULT_LEN      only preads and writes of exactly this many bytes count (flushes and closes not)
//   TARN_FAULT_REPORT   a file that receives "calls=<counted calls> faults=<calls that went wrong>"
//                       when the program exits normally
//   TARN_FAULT_TRACE    a file that receives one line "<number> <call> <bytes>" per counted call
//   TARN_FAULT_RECORD   a file that receives every write of the device with its offset, its bytes and
//                       whether the descriptor had O_DIRECT, and every fsync, fdatasync, BLKFLSBUF
//                       and close of it (see crash_record.h); every process of a run (a script and
//                       the programs it starts) appends whole records to the one file, in the
//                       order the calls were made
//
// Only write, pwrite, writev and pwritev are recorded, so every other way to change the watched
// device is refused while the library watches it: a shared writable mmap, fallocate (and
// posix_fallocate), the discard and zero-out ioctls (BLKDISCARD, BLKSECDISCARD, BLKZEROOUT),
// sendfile, copy_file_range, splice, pwritev2, stdio writes (their buffered write does not pass
// through write), and io_uring set up in a process that has the device open. The call fails with
// EPERM and, in record mode, a record of kind 6 names it, so a recorded run that wrote the device
// another way can never pass as a complete recording.
#define _GNU_SOURCE
// The library defines pread itself: the fortified inline wrappers of the C library must not stand
// in for it.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <stdint.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum call_kind { KIND_PWRITE, KIND_WRITE, KIND_FSYNC, KIND_PREAD, KIND_CLOSE };
enum fault_mode { MODE_FAIL, MODE_SHORT, MODE_DROP, MODE_KILL_BEFORE, MODE_KILL_AFTER };

static char g_path[PATH_MAX];
static int g_active;
static int g_count_all = 1;
static enum call_kind g_kind;
static long g_nth;
static enum fault_mode g_mode;
static int g_persist;
static int g_errno = EIO;
static char g_report[PATH_MAX];
static char g_trace[PATH_MAX];
static char g_record[PATH_MAX];
static long long g_only_len = -1;
static long g_calls;
static long g_faults;
static long long g_offset = -1;

static ssize_t (*real_write)(int, const void *, size_t);
static ssize_t (*real_pwrite)(int, const void *, size_t, off_t);
static ssize_t (*real_writev)(int, const struct iovec *, int);
static ssize_t (*real_pwritev)(int, const struct iovec *, int, off_t);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static ssize_t (*real_pread)(int, void *, size_t, off_t);
static int (*real_close)(int);
static int (*real_ioctl)(int, unsigned long, ...);
static void *(*real_mmap)(void *, size_t, int, int, int, off_t);
static int (*real_fallocate)(int, int, off_t, off_t);
static int (*real_posix_fallocate)(int, off_t, off_t);
static ssize_t (*real_sendfile)(int, int, off_t *, size_t);
static ssize_t (*real_copy_file_range)(int, off_t *, int, off_t *, size_t, unsigned int);
static ssize_t (*real_splice)(int, off_t *, int, off_t *, size_t, unsigned int);
static ssize_t (*real_pwritev2)(int, const struct iovec *, int, off_t, int);
static size_t (*real_fwrite)(const void *, size_t, size_t, FILE *);
static int (*real_fputs)(const char *, FILE *);
static long (*real_syscall)(long, ...);

static void copy_env(char *to, size_t cap, const char *name)
{
    const char *v = getenv(name);
    if (v && strlen(v) < cap)
        strcpy(to, v);
}

__attribute__((constructor)) static void fault_init(void)
{
    real_write = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    real_pwrite = (ssize_t(*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite64");
    real_writev = (ssize_t(*)(int, const struct iovec *, int))dlsym(RTLD_NEXT, "writev");
    real_pwritev = (ssize_t(*)(int, const struct iovec *, int, off_t))dlsym(RTLD_NEXT, "pwritev64");
    real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    real_fdatasync = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    real_pread = (ssize_t(*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread64");
    real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
    real_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    real_mmap = (void *(*)(void *, size_t, int, int, int, off_t))dlsym(RTLD_NEXT, "mmap64");
    real_fallocate = (int (*)(int, int, off_t, off_t))dlsym(RTLD_NEXT, "fallocate64");
    real_posix_fallocate = (int (*)(int, off_t, off_t))dlsym(RTLD_NEXT, "posix_fallocate64");
    real_sendfile = (ssize_t(*)(int, int, off_t *, size_t))dlsym(RTLD_NEXT, "sendfile64");
    real_copy_file_range =
        (ssize_t(*)(int, off_t *, int, off_t *, size_t, unsigned int))dlsym(RTLD_NEXT, "copy_file_range");
    real_splice = (ssize_t(*)(int, off_t *, int, off_t *, size_t, unsigned int))dlsym(RTLD_NEXT, "splice");
    real_pwritev2 = (ssize_t(*)(int, const struct iovec *, int, off_t, int))dlsym(RTLD_NEXT, "pwritev64v2");
    real_fwrite = (size_t(*)(const void *, size_t, size_t, FILE *))dlsym(RTLD_NEXT, "fwrite");
    real_fputs = (int (*)(const char *, FILE *))dlsym(RTLD_NEXT, "fputs");
    real_syscall = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");

    copy_env(g_path, sizeof(g_path), "TARN_FAULT_PATH");
    copy_env(g_report, sizeof(g_report), "TARN_FAULT_REPORT");
    copy_env(g_trace, sizeof(g_trace), "TARN_FAULT_TRACE");
    copy_env(g_record, sizeof(g_record), "TARN_FAULT_RECORD");
    g_active = g_path[0] != '\0';
    const char *call = getenv("TARN_FAULT_CALL");
    if (call && strcmp(call, "any") != 0) {
        g_count_all = 0;
        g_kind = strcmp(call, "write") == 0   ? KIND_WRITE
                 : strcmp(call, "fsync") == 0 ? KIND_FSYNC
                 : strcmp(call, "pread") == 0 ? KIND_PREAD
                 : strcmp(call, "close") == 0 ? KIND_CLOSE
                                              : KIND_PWRITE;
    }
    const char *offset = getenv("TARN_FAULT_OFFSET");
    if (offset)
        g_offset = strtoll(offset, NULL, 10);
    const char *nth = getenv("TARN_FAULT_NTH");
    g_nth = nth ? strtol(nth, NULL, 10) : 0;
    const char *mode = getenv("TARN_FAULT_MODE");
    if (mode) {
        if (strcmp(mode, "short") == 0)
            g_mode = MODE_SHORT;
        else if (strcmp(mode, "drop") == 0)
            g_mode = MODE_DROP;
        else if (strcmp(mode, "kill-before") == 0)
            g_mode = MODE_KILL_BEFORE;
        else if (strcmp(mode, "kill-after") == 0)
            g_mode = MODE_KILL_AFTER;
    }
    const char *only_len = getenv("TARN_FAULT_LEN");
    if (only_len && *only_len)
        g_only_len = strtoll(only_len, NULL, 10);
    const char *persist = getenv("TARN_FAULT_PERSIST");
    g_persist = persist && strcmp(persist, "1") == 0;
    const char *err = getenv("TARN_FAULT_ERRNO");
    if (err && atoi(err) > 0)
        g_errno = atoi(err);
}

__attribute__((destructor)) static void fault_report(void)
{
    if (!g_report[0])
        return;
    FILE *f = fopen(g_report, "w");
    if (!f)
        return;
    fprintf(f, "calls=%ld faults=%ld\n", __atomic_load_n(&g_calls, __ATOMIC_SEQ_CST),
            __atomic_load_n(&g_faults, __ATOMIC_SEQ_CST));
    fclose(f);
}

// Whether fd is a descriptor of the watched device.
static int watched(int fd)
{
    if (!g_active || fd < 0)
        return 0;
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    int saved = errno;
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    errno = saved;
    if (n <= 0)
        return 0;
    target[n] = '\0';
    return strcmp(target, g_path) == 0;
}

static size_t iov_total(const struct iovec *iov, int cnt)
{
    size_t total = 0;
    for (int i = 0; i < cnt; i++)
        total += iov[i].iov_len;
    return total;
}

static void trace_call(long n, enum call_kind kind, size_t len)
{
    static const char *const names[] = {"pwrite", "write", "fsync", "pread", "close"};
    FILE *f = fopen(g_trace, "a");
    if (!f)
        return;
    fprintf(f, "%ld %s %zu\n", n, names[kind], len);
    fclose(f);
}

// One record of the record file: this header, then len bytes of data for a write. Layout and kinds
// as in crash_record.h.
struct record_head {
    char tag[4]; // "TWR1"
    uint32_t kind; // 1 write, 2 fsync, 3 fdatasync, 4 BLKFLSBUF, 5 close, 6 a refused call (its name)
    uint64_t offset;
    uint64_t len;
    uint32_t direct;
    int32_t pid;
};

static void record(int fd, uint32_t kind, uint64_t off, const struct iovec *iov, int cnt, size_t len)
{
    if (!g_record[0] || !watched(fd))
        return;
    int saved = errno;
    int flags = fcntl(fd, F_GETFL);
    struct record_head h = {{'T', 'W', 'R', '1'}, kind, off, len, flags >= 0 && (flags & O_DIRECT) ? 1u : 0u,
                            (int32_t)getpid()};
    int out = open(g_record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // The lock keeps a record whole when another process appends at the same time and this
    // append has to be finished piece by piece; closing the file releases it. (Without the lock
    // the single append below is still whole on a local file system.)
    if (out >= 0)
        flock(out, LOCK_EX);
    if (out >= 0) {
        struct iovec parts[64];
        int n = 0;
        parts[n].iov_base = &h;
        parts[n++].iov_len = sizeof(h);
        size_t left = len;
        for (int i = 0; i < cnt && left > 0 && n < 64; i++) {
            size_t take = iov[i].iov_len < left ? iov[i].iov_len : left;
            parts[n].iov_base = iov[i].iov_base;
            parts[n++].iov_len = take;
            left -= take;
        }
        // One append per record; a short append is finished piece by piece.
        ssize_t put = real_writev(out, parts, n);
        size_t total = sizeof(h) + len - left;
        if (put >= 0 && (size_t)put < total) {
            size_t skip = (size_t)put;
            for (int i = 0; i < n; i++) {
                if (skip >= parts[i].iov_len) {
                    skip -= parts[i].iov_len;
                    continue;
                }
                const char *p = (const char *)parts[i].iov_base + skip;
                size_t rest = parts[i].iov_len - skip;
                skip = 0;
                while (rest > 0) {
                    ssize_t w = real_write(out, p, rest);
                    if (w <= 0)
                        break;
                    p += w;
                    rest -= (size_t)w;
                }
            }
        }
        real_close(out);
    }
    errno = saved;
}

// A record of the run as a whole (no descriptor of the device names it).
static void record_always(uint32_t kind, const struct iovec *iov, size_t len)
{
    int saved = errno;
    struct record_head h = {{'T', 'W', 'R', '1'}, kind, 0, len, 0u, (int32_t)getpid()};
    int out = open(g_record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out >= 0) {
        flock(out, LOCK_EX);
        struct iovec parts[2] = {{&h, sizeof(h)}, {iov->iov_base, len}};
        real_writev(out, parts, 2);
        real_close(out);
    }
    errno = saved;
}

static void record_write(int fd, off_t off, const void *buf, ssize_t n)
{
    if (n <= 0 || !g_record[0])
        return;
    struct iovec one = {(void *)buf, (size_t)n};
    record(fd, 1, (uint64_t)off, &one, 1, (size_t)n);
}

static off_t position(int fd)
{
    if (!g_record[0] && g_offset < 0)
        return 0;
    int saved = errno;
    off_t at = lseek(fd, 0, SEEK_CUR);
    errno = saved;
    return at;
}

// Counts the call when it is watched; 1 when it is to go wrong.
static int goes_wrong(int fd, enum call_kind kind, size_t len, long long off)
{
    if ((g_count_all && (kind == KIND_PREAD || kind == KIND_CLOSE)) || (!g_count_all && kind != g_kind) ||
        !watched(fd))
        return 0;
    if ((g_offset >= 0 || g_only_len >= 0) &&
        (off < 0 || (g_offset >= 0 && off != g_offset) ||
         (g_only_len >= 0 && (long long)len != g_only_len)))
        return 0;
    long n = __atomic_add_fetch(&g_calls, 1, __ATOMIC_SEQ_CST);
    if (g_trace[0]) {
        int saved = errno;
        trace_call(n, kind, len);
        errno = saved;
    }
    if (g_nth <= 0 || n < g_nth || (n > g_nth && !g_persist))
        return 0;
    __atomic_add_fetch(&g_faults, 1, __ATOMIC_SEQ_CST);
    if (g_mode == MODE_KILL_BEFORE)
        kill(getpid(), SIGKILL);
    return 1;
}

static void after_call(void)
{
    if (g_mode == MODE_KILL_AFTER)
        kill(getpid(), SIGKILL);
}


ssize_t write(int fd, const void *buf, size_t len)
{
    off_t at = position(fd);
    if (!goes_wrong(fd, KIND_WRITE, len, at)) {
        ssize_t n = real_write(fd, buf, len);
        record_write(fd, at, buf, n);
        return n;
    }
    switch (g_mode) {
    case MODE_FAIL: errno = g_errno; return -1;
    case MODE_SHORT: return real_write(fd, buf, len / 2);
    case MODE_DROP: return (ssize_t)len;
    default: {
        ssize_t n = real_write(fd, buf, len);
        after_call();
        return n;
    }
    }
}

static ssize_t faulty_pwrite(int fd, const void *buf, size_t len, off_t off)
{
    if (!goes_wrong(fd, KIND_PWRITE, len, off)) {
        ssize_t n = real_pwrite(fd, buf, len, off);
        record_write(fd, off, buf, n);
        return n;
    }
    switch (g_mode) {
    case MODE_FAIL: errno = g_errno; return -1;
    case MODE_SHORT: return real_pwrite(fd, buf, len / 2, off);
    case MODE_DROP: return (ssize_t)len;
    default: {
        ssize_t n = real_pwrite(fd, buf, len, off);
        after_call();
        return n;
    }
    }
}

ssize_t pwrite(int fd, const void *buf, size_t len, off_t off) { return faulty_pwrite(fd, buf, len, off); }
ssize_t pwrite64(int fd, const void *buf, size_t len, off_t off) { return faulty_pwrite(fd, buf, len, off); }

ssize_t writev(int fd, const struct iovec *iov, int cnt)
{
    off_t at = position(fd);
    if (!goes_wrong(fd, KIND_WRITE, iov_total(iov, cnt), at)) {
        ssize_t n = real_writev(fd, iov, cnt);
        if (n > 0)
            record(fd, 1, (uint64_t)at, iov, cnt, (size_t)n);
        return n;
    }
    switch (g_mode) {
    case MODE_FAIL: errno = g_errno; return -1;
    case MODE_SHORT: return cnt > 0 ? real_write(fd, iov[0].iov_base, iov[0].iov_len / 2) : 0;
    case MODE_DROP: return (ssize_t)iov_total(iov, cnt);
    default: {
        ssize_t n = real_writev(fd, iov, cnt);
        after_call();
        return n;
    }
    }
}

static ssize_t faulty_pwritev(int fd, const struct iovec *iov, int cnt, off_t off)
{
    if (!goes_wrong(fd, KIND_PWRITE, iov_total(iov, cnt), off)) {
        ssize_t n = real_pwritev(fd, iov, cnt, off);
        if (n > 0)
            record(fd, 1, (uint64_t)off, iov, cnt, (size_t)n);
        return n;
    }
    switch (g_mode) {
    case MODE_FAIL: errno = g_errno; return -1;
    case MODE_SHORT: return cnt > 0 ? real_pwrite(fd, iov[0].iov_base, iov[0].iov_len / 2, off) : 0;
    case MODE_DROP: return (ssize_t)iov_total(iov, cnt);
    default: {
        ssize_t n = real_pwritev(fd, iov, cnt, off);
        after_call();
        return n;
    }
    }
}

ssize_t pwritev(int fd, const struct iovec *iov, int cnt, off_t off) { return faulty_pwritev(fd, iov, cnt, off); }
ssize_t pwritev64(int fd, const struct iovec *iov, int cnt, off_t off) { return faulty_pwritev(fd, iov, cnt, off); }

static int faulty_flush(int fd, int (*real)(int), uint32_t kind)
{
    if (!goes_wrong(fd, KIND_FSYNC, 0, -1)) {
        int rc = real(fd);
        if (rc == 0)
            record(fd, kind, 0, NULL, 0, 0);
        return rc;
    }
    switch (g_mode) {
    case MODE_FAIL:
    case MODE_SHORT: errno = g_errno; return -1;
    case MODE_DROP: return 0;
    default: {
        int rc = real(fd);
        after_call();
        return rc;
    }
    }
}

int fsync(int fd) { return faulty_flush(fd, real_fsync, 2); }
int fdatasync(int fd) { return faulty_flush(fd, real_fdatasync, 3); }

static ssize_t faulty_pread(int fd, void *buf, size_t len, off_t off)
{
    if (!goes_wrong(fd, KIND_PREAD, len, off))
        return real_pread(fd, buf, len, off);
    switch (g_mode) {
    case MODE_SHORT: return real_pread(fd, buf, len / 2, off);
    default: errno = g_errno; return -1;
    }
}

ssize_t pread(int fd, void *buf, size_t len, off_t off) { return faulty_pread(fd, buf, len, off); }
ssize_t pread64(int fd, void *buf, size_t len, off_t off) { return faulty_pread(fd, buf, len, off); }

int close(int fd)
{
    if (g_record[0])
        record(fd, 5, 0, NULL, 0, 0);
    if (!goes_wrong(fd, KIND_CLOSE, 0, -1))
        return real_close(fd);
    real_close(fd);
    errno = g_errno;
    return -1;
}

// A way to change the device that the record cannot follow: recorded (record mode), logged on
// standard error, and refused.
static void refuse_call(int fd, const char *name)
{
    fprintf(stderr, "fault library: %s on %s refused (only write, pwrite, writev and pwritev are recorded)\n",
            name, g_path);
    struct iovec one = {(void *)name, strlen(name)};
    if (g_record[0]) {
        // record() checks the descriptor; io_uring has none of the device's, so any fd that is
        // watched is not required there.
        if (fd >= 0)
            record(fd, 6, 0, &one, 1, one.iov_len);
        else
            record_always(6, &one, one.iov_len);
    }
    errno = EPERM;
}

// Whether this process has the watched device open at all (for io_uring, which takes its
// descriptors later).
static int device_open_here(void)
{
    if (!g_active)
        return 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return 0;
    int found = 0;
    struct dirent *e;
    while (!found && (e = readdir(d)) != NULL)
        if (e->d_name[0] != '.' && watched(atoi(e->d_name)))
            found = 1;
    closedir(d);
    return found;
}

static void *checked_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    if ((prot & PROT_WRITE) && (flags & MAP_SHARED) && watched(fd)) {
        refuse_call(fd, "mmap");
        return MAP_FAILED;
    }
    return real_mmap(addr, len, prot, flags, fd, off);
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    return checked_mmap(addr, len, prot, flags, fd, off);
}
void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    return checked_mmap(addr, len, prot, flags, fd, off);
}

static int checked_fallocate(int fd, int mode, off_t off, off_t len)
{
    if (watched(fd)) {
        refuse_call(fd, "fallocate");
        return -1;
    }
    return real_fallocate(fd, mode, off, len);
}
int fallocate(int fd, int mode, off_t off, off_t len) { return checked_fallocate(fd, mode, off, len); }
int fallocate64(int fd, int mode, off_t off, off_t len) { return checked_fallocate(fd, mode, off, len); }

static int checked_posix_fallocate(int fd, off_t off, off_t len)
{
    if (watched(fd)) {
        refuse_call(fd, "posix_fallocate");
        return EPERM;
    }
    return real_posix_fallocate(fd, off, len);
}
int posix_fallocate(int fd, off_t off, off_t len) { return checked_posix_fallocate(fd, off, len); }
int posix_fallocate64(int fd, off_t off, off_t len) { return checked_posix_fallocate(fd, off, len); }

static ssize_t checked_sendfile(int out, int in, off_t *off, size_t len)
{
    if (watched(out)) {
        refuse_call(out, "sendfile");
        return -1;
    }
    return real_sendfile(out, in, off, len);
}
ssize_t sendfile(int out, int in, off_t *off, size_t len) { return checked_sendfile(out, in, off, len); }
ssize_t sendfile64(int out, int in, off_t *off, size_t len) { return checked_sendfile(out, in, off, len); }

ssize_t copy_file_range(int in, off_t *in_off, int out, off_t *out_off, size_t len, unsigned int flags)
{
    if (watched(out)) {
        refuse_call(out, "copy_file_range");
        return -1;
    }
    return real_copy_file_range(in, in_off, out, out_off, len, flags);
}

ssize_t splice(int in, off_t *in_off, int out, off_t *out_off, size_t len, unsigned int flags)
{
    if (watched(out)) {
        refuse_call(out, "splice");
        return -1;
    }
    return real_splice(in, in_off, out, out_off, len, flags);
}

static ssize_t checked_pwritev2(int fd, const struct iovec *iov, int cnt, off_t off, int flags)
{
    if (watched(fd)) {
        refuse_call(fd, "pwritev2");
        return -1;
    }
    return real_pwritev2(fd, iov, cnt, off, flags);
}
ssize_t pwritev2(int fd, const struct iovec *iov, int cnt, off_t off, int flags)
{
    return checked_pwritev2(fd, iov, cnt, off, flags);
}
ssize_t pwritev64v2(int fd, const struct iovec *iov, int cnt, off_t off, int flags)
{
    return checked_pwritev2(fd, iov, cnt, off, flags);
}

size_t fwrite(const void *buf, size_t size, size_t n, FILE *stream)
{
    if (g_active && watched(fileno(stream))) {
        refuse_call(fileno(stream), "fwrite");
        return 0;
    }
    return real_fwrite(buf, size, n, stream);
}

int fputs(const char *text, FILE *stream)
{
    if (g_active && watched(fileno(stream))) {
        refuse_call(fileno(stream), "fputs");
        return EOF;
    }
    return real_fputs(text, stream);
}

// io_uring (and the kernel's asynchronous I/O) reach the device without any call of the C library
// that names its descriptor: refused in a process that has the device open.
long syscall(long number, ...)
{
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (int i = 0; i < 6; i++)
        a[i] = va_arg(ap, long);
    va_end(ap);
#ifdef SYS_io_uring_setup
    if (number == SYS_io_uring_setup && device_open_here()) {
        refuse_call(-1, "io_uring_setup");
        return -1;
    }
#endif
    if (number == SYS_io_submit && device_open_here()) {
        refuse_call(-1, "io_submit");
        return -1;
    }
    return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if ((request == BLKDISCARD || request == BLKSECDISCARD || request == BLKZEROOUT) && watched(fd)) {
        refuse_call(fd, request == BLKDISCARD ? "ioctl BLKDISCARD" : request == BLKZEROOUT ? "ioctl BLKZEROOUT"
                                                                                             : "ioctl BLKSECDISCARD");
        return -1;
    }
    int rc = real_ioctl(fd, request, arg);
    if (rc == 0 && request == BLKFLSBUF)
        record(fd, 4, 0, NULL, 0, 0);
    return rc;
}
