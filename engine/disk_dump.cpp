// The account of the disk table that start-up writes to the log.
#include "disk.h"

#include "log.h"

// Prints what the records already hold and reads no device. The header line appears even when the
// table is not allocated.
void tarnwick_log_disk_dump(void)
{
    tarnwick_syslog(2, "============= DISK DUMP ============\n");
    if (!g_disk_list)
        return;
    // The second bound keeps the loop inside the allocated records even if the count were too
    // large.
    for (int i = 0; i < g_disk_num && i < TARN_DISK_MAX; i++) {
        const tarnwick_disk *d = &g_disk_list[i];
        if (d->installed)
            tarnwick_syslog(2, "%s [%s] %s\tTarnwick: %s %s secureboot:%d preserve:%llu\n", d->disk_path,
                            d->human_readable_size, d->disk_model, d->installed_ver,
                            d->installed_partstyle ? "GPT" : "MBR", d->installed_secure_boot,
                            static_cast<unsigned long long>(d->preserve_space));
        else
            tarnwick_syslog(2, "%s [%s] %s\tTarnwick: NA\n", d->disk_path, d->human_readable_size, d->disk_model);
    }
}
