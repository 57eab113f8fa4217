// install, update and clean as this build of the engine answers them: the request is checked as
// usual (busy, members, disk), and then refused as failed, because the disk-writing workers are not
// part of this build yet. Nothing is written to any disk.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "disk.h"
#include "dispatcher.h"
#include "log.h"
#include "status.h"

namespace {

// Common head of the three requests: busy, then the required members, then the disk.
// Returns true when the request got a reply already.
bool refuse_early(tarn_json_node *members, const char *const *strings, const char *const *numbers)
{
    if (g_current_progress.load() != TARN_PROGRESS_IDLE) {
        tarnwick_reply_result("busy");
        return true;
    }
    bool missing = false;
    for (; *strings; strings++)
        missing |= tarn_json_get_string_ex(members, *strings) == nullptr;
    for (; *numbers; numbers++) {
        uint32_t v;
        missing |= tarn_json_get_uint(members, *numbers, &v) != 0;
    }
    if (missing) {
        tarnwick_reply_result("invalidfmt");
        return true;
    }
    const char *disk = tarn_json_get_string_ex(members, "disk");
    bool found = false;
    for (int i = 0; i < g_disk_num; i++)
        found |= strcmp(g_disk_list[i].disk_name, disk) == 0;
    if (!found) {
        tarnwick_syslog(1, "disk %s not found\n", disk);
        tarnwick_reply_result("notfound");
        return true;
    }
    char sys_path[128];
    snprintf(sys_path, sizeof(sys_path), "/sys/block/%s", disk);
    if (access(sys_path, F_OK) != 0) {
        tarnwick_syslog(1, "File %s not exist anymore\n", sys_path);
        tarnwick_reply_result("notfound");
        return true;
    }
    return false;
}

int refuse_unavailable(tarn_json_node *members, const char *what, const char *const *strings,
                       const char *const *numbers)
{
    if (!refuse_early(members, strings, numbers)) {
        tarnwick_syslog(1, "%s is not available in this build\n", what);
        tarnwick_reply_result("failed");
    }
    return 0;
}

} // namespace

int tarnwick_api_install(tarn_json_node *members)
{
    static const char *const strings[] = {"disk", "reserve_space", nullptr};
    static const char *const numbers[] = {"partstyle", "secure_boot", "align_4kb", nullptr};
    return refuse_unavailable(members, "install", strings, numbers);
}

int tarnwick_api_update(tarn_json_node *members)
{
    static const char *const strings[] = {"disk", nullptr};
    static const char *const numbers[] = {"secure_boot", nullptr};
    return refuse_unavailable(members, "update", strings, numbers);
}

int tarnwick_api_clean(tarn_json_node *members)
{
    static const char *const strings[] = {"disk", nullptr};
    static const char *const numbers[] = {nullptr};
    return refuse_unavailable(members, "clean", strings, numbers);
}
