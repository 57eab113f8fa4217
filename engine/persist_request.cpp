// The persist request: { "method" : "persist", "disk" : NAME, "iso" : "/folder/name.iso",
// "size_mib" : N }. It runs within the request, as the clean does, on a copy of the disk's record,
// and replies with the result.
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
    const tarnwick_disk copy = *found;
    const tarnwick_disk *disk = &copy;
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
    return tarnwick_request_refuse(tarnwick_run_persist(fd, disk, iso, size_mib) == 0 ? "success" : "failed");
}
