// The clean request: it runs within the request, on a copy of the disk's record, and replies
// with the result.
#include "log.h"
#include "request.h"

int tarnwick_api_clean(tarn_json_node *members)
{
    tarnwick_request req;
    if (tarnwick_request_begin(members, &req) != 0 || tarnwick_request_incomplete(&req))
        return 0;
    const tarnwick_disk *found = tarnwick_request_disk(&req);
    if (!found || !tarnwick_request_disk_present(found))
        return 0;
    // The clean works on a copy: a rebuild of the disk table meanwhile does not change its disk.
    const tarnwick_disk copy = *found;
    const tarnwick_disk *disk = &copy;
    tarnwick_syslog(1, "==================================\n");
    tarnwick_syslog(1, "===== tarnwick clean %s =====\n", disk->disk_path);
    tarnwick_syslog(1, "==================================\n");
    int fd = tarnwick_open_for_request(disk, "clean");
    if (fd < 0)
        return 0;
    return tarnwick_request_refuse(tarnwick_run_clean(fd, disk) == 0 ? "success" : "failed");
}
