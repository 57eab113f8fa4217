// The installer window's checks before an install, made the same way before the engine is asked.
#include <cinttypes>
#include <cstdio>

#include "commands.h"
#include "disk.h"
#include "log.h"

namespace {

const uint64_t kTwoTiB = 2199023255552ULL;

} // namespace

int inst_check_install_rules(const tarnwick_disk *d, uint32_t partstyle, const inst_args *args)
{
    if (d->is4kn) {
        fprintf(stderr, "tarnwick-install: %s has 4096-byte sectors (4K native); Tarnwick cannot be installed on it\n",
                d->disk_name);
        return 1;
    }
    if (partstyle == 0 && d->size_in_byte > kTwoTiB) {
        fprintf(stderr, "tarnwick-install: %s is larger than 2 TiB, which an MBR cannot cover; use --gpt\n",
                d->disk_name);
        return 1;
    }
    if (args->reserve_set) {
        uint64_t disk_mib = d->size_in_byte / 1048576;
        if (args->reserve_mib >= disk_mib || disk_mib - args->reserve_mib <= 32) {
            fprintf(stderr, "tarnwick-install: keeping %" PRIu64 " MiB free leaves too little of %s (%" PRIu64 " MiB)\n",
                    args->reserve_mib, d->disk_name, disk_mib);
            tarnwick_syslog(1, "reserved space too big.\n");
            return 1;
        }
    }
    return 0;
}
