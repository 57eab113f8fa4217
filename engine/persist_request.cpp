// The persist request: { "method" : "persist", "disk" : NAME, "iso" : "/folder/name.iso",
// "size_mib" : N }. Once checked it is handed to a worker thread, as install and update are: it
// replies success when the job has started, and the job's result is the engine's status.
#include <cstdio>
#include <unistd.h>

#include "fail_reason.h"
#include "log.h"
#include "persist.h"
#include "request.h"

int tarnwick_api_persist(tarn_json_node *members)
{
    tarnwick_request req;
    if (tarnwick_request_begin(members, &req) != 0)
        return 0;
    const char *iso = tarnwick_request_string(&req, "iso");
    uint32_t size_mib = tarnwick_request_uint(&req, "size_mib");
    if (tarnwick_request_incomplete(&req))
        return 0;
    const tarnwick_disk *found = tarnwick_request_disk(&req);
    if (!found || !tarnwick_request_disk_present(found))
        return 0;
    const tarnwick_disk *disk = found;
    if (!disk->installed) {
        tarnwick_fail("disk %s is not a Tarnwick disk", disk->disk_name);
        return tarnwick_request_refuse("failed");
    }
    if (tarnwick_persist_path(iso).empty()) {
        tarnwick_fail("%s is not the path of an ISO file on the data partition (/folder/name.iso)", iso);
        return tarnwick_request_refuse("failed");
    }
    if (size_mib < TARN_PERSIST_MIN_MIB || size_mib > TARN_PERSIST_MAX_MIB) {
        tarnwick_fail("a persistence file has %u to %u MiB, not %u", TARN_PERSIST_MIN_MIB, TARN_PERSIST_MAX_MIB,
                      size_mib);
        return tarnwick_request_refuse("failed");
    }
    tarnwick_syslog(1, "===== tarnwick persist %s %s %u MiB =====\n", disk->disk_path, iso, size_mib);
    int fd = tarnwick_open_for_request(disk, "persistence file");
    if (fd < 0)
        return 0;
    // The data partition is found through the table the probe read.
    if (!tarnwick_head_unchanged(fd, disk)) {
        close(fd);
        return tarnwick_request_refuse("failed");
    }
    tarnwick_thread_data params = {};
    snprintf(params.persist_iso, sizeof(params.persist_iso), "%s", iso);
    params.persist_mib = size_mib;
    tarnwick_launch_worker("persist", disk, fd, params, tarnwick_persist_thread);
    return 0;
}
