// libFuzzer target: the partition tables of an untrusted disk head as tarncli reads them, through
// "gpt -d", "partresize -c" and "partresize -g". The input is the disk: its first 8 bytes give the disk's size in
// sectors (taken modulo 2^24, so up to 8 GiB, at least the bytes that follow), the rest are its
// first bytes. The disk is a sparse memory file; the size that tarncli would read from sysfs comes
// from the input through the linker's --wrap of cli_sysfs_disk_size.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "cli_commands.h"

namespace {
uint64_t g_disk_bytes = 0;
}

extern "C" uint64_t __wrap__Z19cli_sysfs_disk_sizePKc(const char *)
{
    return g_disk_bytes;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The dump's lines are not wanted; its code is.
    if (!freopen("/dev/null", "w", stdout))
        return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8)
        return 0;
    uint64_t sectors = 0;
    memcpy(&sectors, data, 8);
    data += 8;
    size -= 8;
    sectors &= 0xFFFFFF;
    uint64_t bytes = sectors * 512;
    if (bytes < size)
        bytes = (size + 511) / 512 * 512;
    int fd = memfd_create("disk", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (ftruncate(fd, static_cast<off_t>(bytes)) == 0 && pwrite(fd, data, size, 0) == static_cast<ssize_t>(size)) {
        g_disk_bytes = bytes;
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        char gpt[] = "gpt", dump[] = "-d", resize[] = "partresize", check[] = "-c";
        char *gpt_args[] = {gpt, dump, &path[0], nullptr};
        tarngpt_main(3, gpt_args);
        char *resize_args[] = {resize, check, &path[0], nullptr};
        partresize_main(3, resize_args);
        char boot_area[] = "-g";
        char *area_args[] = {resize, boot_area, &path[0], nullptr};
        partresize_main(3, area_args);
    }
    close(fd);
    return 0;
}
