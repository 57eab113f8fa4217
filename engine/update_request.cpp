// The update request: the disk must hold an installed layout whose head and reserve data are
// still those the probe read, and whose table leaves the first MiB to the boot code; then the disk
// is opened and handed to the update job (update.cpp).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "fail_reason.h"
#include "log.h"
#include "request.h"
#include "tables.h"

namespace {

// The table of the opened disk is one the update may write into and beside: Tarnwick's own shape,
// and nothing of anybody's in the first MiB, where the boot code goes. 1, or 0 with the reason.
int tables_allow_update(int fd, const tarnwick_disk *disk)
{
    tarn_table *t = static_cast<tarn_table *>(malloc(sizeof(tarn_table)));
    if (!t) {
        tarnwick_fail("no memory to read the partition table of %s", disk->disk_path);
        return 0;
    }
    char why[256] = "";
    if (tarn_table_read(fd, disk->size_in_byte, t) != 0)
        snprintf(why, sizeof(why), "its partition table cannot be read");
    else if (tarn_table_shape_problem(t, why, sizeof(why)) == 0)
        tarn_table_stage1_problem(t, why, sizeof(why));
    free(t);
    if (why[0] == '\0')
        return 1;
    tarnwick_fail("%s cannot be updated: %s; nothing was written", disk->disk_path, why);
    return 0;
}

} // namespace

int tarnwick_api_update(tarn_json_node *members)
{
    tarnwick_request req;
    if (tarnwick_request_begin(members, &req) != 0)
        return 0;
    uint32_t secure_boot = tarnwick_request_uint(&req, "secure_boot");
    if (tarnwick_request_incomplete(&req))
        return 0;
    const char *name = req.disk_name;
    tarnwick_disk *disk = tarnwick_request_disk(&req);
    if (!disk)
        return 0;
    if (!disk->installed) {
        tarnwick_fail("disk %s is not tarnwick disk", name);
        return tarnwick_request_refuse("failed");
    }
    if (!tarnwick_request_disk_present(disk))
        return 0;
    // The reserve data goes back onto the disk as the probe read it: a failed read must not become
    // zeros over the 4 KiB another tool keeps there.
    if (!disk->reserve_read_ok) {
        tarnwick_syslog(1, "the reserve data of %s could not be read when it was probed; nothing is written\n",
                        disk->disk_path);
        return tarnwick_request_refuse("failed");
    }
    tarnwick_log_rule(58);
    tarnwick_syslog(1, "===== tarnwick update %s new_secureboot:%u =========\n", disk->disk_path, secure_boot);
    tarnwick_log_rule(58);
    tarnwick_syslog(1, "%s version:%s partstyle:%u oldsecureboot:%u reserve:%llu\n", disk->disk_path,
                    disk->installed_ver, (unsigned)disk->installed_partstyle, (unsigned)disk->installed_secure_boot,
                    (unsigned long long)disk->preserve_space);
    // The boot images are decoded while the disk is proved and opened.
    tarn_decode_ahead *decode = tarnwick_decode_ahead_start(static_cast<int>(secure_boot));
    // What the last identity proof reads of the disk's first and last MiB: pages there that hold
    // the package's bytes already are not written again (without the memory, all are).
    uint8_t *edges = static_cast<uint8_t *>(malloc(2 * TARN_IDENTITY_EDGE_BYTES));
    int fd = tarnwick_open_for_request(disk, "update", edges);
    if (fd < 0) {
        free(edges);
        tarnwick_decode_ahead_drop(decode);
        return 0;
    }
    if (disk->size_in_byte < 2 * TARN_IDENTITY_EDGE_BYTES) {
        free(edges);
        edges = nullptr;
    }
    // The update writes sector 0 and the reserve data from what the probe kept of them.
    if (!tarnwick_head_unchanged(fd, disk, edges) || !tables_allow_update(fd, disk)) {
        close(fd);
        free(edges);
        tarnwick_decode_ahead_drop(decode);
        return tarnwick_request_refuse("failed");
    }
    tarnwick_thread_data params = {};
    params.decode = decode;
    params.edges_at_open = edges;
    params.secure_boot = static_cast<int>(secure_boot);
    tarnwick_launch_worker("update", disk, fd, params, tarnwick_update_thread);
    return 0;
}
