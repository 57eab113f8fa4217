// The installer window's checks before an install, made the same way before the engine is asked.
#include <cinttypes>
#include <cstdio>

#include "commands.h"
#include "frontend.h"

namespace {

// 2^32 sectors of 512 bytes, the most that 32-bit sector numbers can count.
const uint64_t kTwoTiB = 2199023255552ULL;

} // namespace

int inst_check_install_rules(const tarnwick_disk *d, uint32_t partstyle, const inst_args *args)
{
    if (d->is4kn) {
        fprintf(stderr, "tarnwick-install: %s has 4096-byte sectors (4K native); Tarnwick cannot be installed on it\n",
                d->disk_name);
        return 1;
    }
    // A disk of exactly 2 TiB still passes; only a larger one is refused.
    if (partstyle == 0 && d->size_in_byte > kTwoTiB) {
        fprintf(stderr, "tarnwick-install: %s is larger than 2 TiB, which an MBR cannot cover; use --gpt\n",
                d->disk_name);
        return 1;
    }
    // This product can wrap for a huge reserve_mib. The range test below comes first in its
    // condition and short-circuits, so tarnwick_space_check never gets a wrapped value.
    uint64_t reserve_bytes = args->reserve_set ? args->reserve_mib * 1048576 : 0;
    char why[192];
    if ((args->reserve_set && args->reserve_mib > UINT64_MAX / 1048576) ||
        tarnwick_space_check(d->size_in_byte, reserve_bytes, why, sizeof(why)) != 0) {
        // In this case tarnwick_space_check did not run and why holds nothing yet, so the message
        // is made here.
        if (args->reserve_set && args->reserve_mib > UINT64_MAX / 1048576)
            snprintf(why, sizeof(why), "keeping %" PRIu64 " MiB free is more than any disk holds", args->reserve_mib);
        fprintf(stderr, "tarnwick-install: %s: %s\n", d->disk_name, why);
        tarnwick_syslog(1, "reserved space too big.\n");
        return 1;
    }
    return 0;
}
