/*
 * Compares a stretch of the device with the bytes expected there; a short read or a lack of memory
 * counts as a difference.
 */
#include "disk_verify.h"

#include <cstdlib>
#include <cstring>

#include "disk_io.h"
#include "fail_reason.h"
#include "log.h"

int tarnwick_verify_region(int fd, uint64_t offset, const void *expected, size_t len, const char *what)
{
    // malloc(0) may return null, which would pass for a lack of memory.
    uint8_t *got = static_cast<uint8_t *>(malloc(len ? len : 1));
    if (!got) {
        tarnwick_syslog(1, "%s read back failed: no memory\n", what);
        return 1;
    }
    long long n = tarnwick_read_uncached(fd, got, len, offset);
    int rc = n == static_cast<long long>(len) && memcmp(got, expected, len) == 0 ? 0 : 1;
    if (rc != 0)
        tarnwick_fail("%s read back differs at %llu: the disk did not keep what was written", what,
                      (unsigned long long)offset);
    free(got);
    return rc;
}
