// Fault injection for the tarncli tests, loaded into the program with LD_PRELOAD. It counts the
// calls that change a file (pwrite, write, fsync, fdatasync) on descriptors other than standard
// input, output and error, and at call number N either fails it with EIO (TARN_FAULT=fail:N) or
// kills the process with SIGKILL before it is made (TARN_FAULT=kill:N). When the fault is reached,
// the file named by TARN_FAULT_MARK is created, so a test can tell a run that met its fault from
// one that ended before call N.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

long g_at = -1;
bool g_kill = false;
long g_count = 0;

__attribute__((constructor)) void read_fault(void)
{
    const char *fault = getenv("TARN_FAULT");
    if (fault == nullptr)
        return;
    const char *colon = strchr(fault, ':');
    if (colon == nullptr)
        return;
    g_kill = strncmp(fault, "kill", static_cast<size_t>(colon - fault)) == 0;
    g_at = strtol(colon + 1, nullptr, 10);
}

// True when this call is the one that fails.
bool fault_now(int fd)
{
    if (fd <= 2 || g_at <= 0 || ++g_count != g_at)
        return false;
    const char *mark = getenv("TARN_FAULT_MARK");
    if (mark != nullptr) {
        int m = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (m >= 0)
            close(m);
    }
    if (g_kill)
        raise(SIGKILL);
    errno = EIO;
    return true;
}

template <typename Fn> Fn next_symbol(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

ssize_t pwrite(int fd, const void *buf, size_t len, off_t offset)
{
    static auto real = next_symbol<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    return fault_now(fd) ? -1 : real(fd, buf, len, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t len, off_t offset)
{
    static auto real = next_symbol<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite64");
    return fault_now(fd) ? -1 : real(fd, buf, len, offset);
}

ssize_t write(int fd, const void *buf, size_t len)
{
    static auto real = next_symbol<ssize_t (*)(int, const void *, size_t)>("write");
    return fault_now(fd) ? -1 : real(fd, buf, len);
}

int fsync(int fd)
{
    static auto real = next_symbol<int (*)(int)>("fsync");
    return fault_now(fd) ? -1 : real(fd);
}

int fdatasync(int fd)
{
    static auto real = next_symbol<int (*)(int)>("fdatasync");
    return fault_now(fd) ? -1 : real(fd);
}

} // extern "C"
