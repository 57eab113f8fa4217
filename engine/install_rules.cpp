// The free-space rule of an install, the same for the engine and every front end.
#include <cstdio>

#include "install_rules.h"

int tarnwick_space_check(uint64_t disk_bytes, uint64_t reserve_bytes, char *why, size_t len)
{
    if (reserve_bytes <= UINT64_MAX - TARN_MIN_DISK_BEYOND_RESERVE &&
        disk_bytes >= reserve_bytes + TARN_MIN_DISK_BEYOND_RESERVE)
        return 0;
    const uint64_t mib = 1048576;
    uint64_t left = disk_bytes > reserve_bytes ? disk_bytes - reserve_bytes : 0;
    if (why && len && reserve_bytes == 0)
        snprintf(why, len, "the disk holds %llu MiB; Tarnwick needs a disk of at least %llu MiB",
                 (unsigned long long)(disk_bytes / mib), (unsigned long long)(TARN_MIN_DISK_BEYOND_RESERVE / mib));
    else if (why && len)
        snprintf(why, len, "keeping %llu MiB free leaves %llu MiB of the disk's %llu MiB; Tarnwick needs %llu MiB beside it",
                 (unsigned long long)(reserve_bytes / mib), (unsigned long long)(left / mib),
                 (unsigned long long)(disk_bytes / mib), (unsigned long long)(TARN_MIN_DISK_BEYOND_RESERVE / mib));
    return 1;
}
