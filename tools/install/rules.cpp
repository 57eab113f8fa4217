// The installer window's checks before an install, made the same way before the engine is asked.
#include <cinttypes>
#include <cstdio>

#include "commands.h"
#include "frontend.h"

namespace {

// 2^32 sectors of 512 bytes, the most that 32-bit sector numbers can count.
const uint64_t kTwoTiB = 2199023255552ULL;

} // namespace

int inst_check_install_rules(const tarnwick_disk *d, uint32_t partstyle, const inst_args *args, char *why,
                             size_t why_len)
{
    if (d->is4kn) {
        snprintf(why, why_len, "%s has 4096-byte sectors (4K native); Tarnwick cannot be installed on it", d->disk_name);
        return 1;
    }
    if (partstyle == 0 && d->size_in_byte > kTwoTiB) {
        snprintf(why, why_len, "%s is larger than 2 TiB, which an MBR cannot cover; use --gpt", d->disk_name);
        return 1;
    }
    uint64_t reserve_bytes = args->reserve_set ? args->reserve_mib * 1048576 : 0;
    char space[192];
    if ((args->reserve_set && args->reserve_mib > UINT64_MAX / 1048576) ||
        tarnwick_space_check(d->size_in_byte, reserve_bytes, space, sizeof(space)) != 0) {
        if (args->reserve_set && args->reserve_mib > UINT64_MAX / 1048576)
            snprintf(space, sizeof(space), "keeping %" PRIu64 " MiB free is more than any disk holds",
                     args->reserve_mib);
        snprintf(why, why_len, "%s: %s", d->disk_name, space);
        tarnwick_syslog(1, "reserved space too big.\n");
        return 1;
    }
    return 0;
}
