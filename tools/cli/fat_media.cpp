#include "fat_media.h"

#include <cstdarg>
#include <cstdio>
#include <unistd.h>

#include "disk_io.h"

int g_fat_media_fd = -1;
uint64_t g_fat_media_offset = 0;
unsigned g_fat_media_failures = 0;
int g_fat_media_uncached = 0;

int cli_fat_media_read(uint32_t sector, uint8_t *buffer, uint32_t count)
{
    size_t len = static_cast<size_t>(count) * 512;
    uint64_t offset = g_fat_media_offset + static_cast<uint64_t>(sector) * 512;
    long long got = g_fat_media_uncached ? tarnwick_read_uncached(g_fat_media_fd, buffer, len, offset)
                                         : static_cast<long long>(tarn_pread_full(g_fat_media_fd, buffer, len, offset));
    if (got == static_cast<long long>(len))
        return 1;
    g_fat_media_failures++;
    return 0;
}

int cli_fat_media_write(uint32_t sector, const uint8_t *buffer, uint32_t count)
{
    size_t len = static_cast<size_t>(count) * 512;
    uint64_t offset = g_fat_media_offset + static_cast<uint64_t>(sector) * 512;
    // Each write reaches the medium before the next one is made: the library orders its writes so
    // that no directory entry ever points at a freed cluster (an entry goes before its chain is
    // freed, data and chain before the entry that names them), and only a flush keeps the disk
    // from reordering them across a power cut.
    if (tarn_pwrite_full(g_fat_media_fd, buffer, len, offset) == static_cast<ssize_t>(len) &&
        fdatasync(g_fat_media_fd) == 0)
        return 1;
    g_fat_media_failures++;
    return 0;
}

void cli_fat_print(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprintf(fmt, args);
    va_end(args);
}
