/*
 * Builds a partition's device path from its disk's path and holds the fixed key enrolment text.
 */
#include "next_steps.h"

#include <cstdio>
#include <cstring>

void tarnwick_partition_path(const char *disk_path, int n, char *out, size_t len)
{
    size_t l = strlen(disk_path);
    // Without the p, partition 1 of /dev/loop3 would read /dev/loop31, while /dev/sdb simply gives
    // /dev/sdb1; the length test keeps an empty path from being indexed before its start.
    bool digit_end = l > 0 && disk_path[l - 1] >= '0' && disk_path[l - 1] <= '9';
    snprintf(out, len, "%s%s%d", disk_path, digit_end ? "p" : "", n);
}

const char *const TARN_MOK_STEPS =
    "With secure boot on, a machine that does not know the package's key stops at shim's\n"
    "\"Verification failed: (0x1A) Security Violation\" the first time. Press OK, then a key\n"
    "within 10 seconds to start MokManager, and there choose:\n"
    "  1. Enroll key from disk\n"
    "  2. the TARNWICK volume\n"
    "  3. ENROLL_THIS_KEY_IN_MOKMANAGER.cer\n"
    "  4. Continue, then Yes\n"
    "  5. Reboot\n"
    "Once enrolled, the key is kept and the menu starts directly.\n";
