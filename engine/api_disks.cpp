// The dispatcher's methods over the disk table: its rebuild and its list.
#include <cstdlib>

#include "disk.h"
#include "dispatcher.h"
#include "reply_builder.h"
#include "status.h"

int tarnwick_api_refresh_device(tarn_json_node *members)
{
    (void)members;
    // A running worker holds a pointer into the disk table; rebuild it only while idle.
    if (g_current_progress.load() == TARN_PROGRESS_IDLE)
        tarnwick_disk_table_refresh();
    // The reply is the same whether the table was rebuilt or left as it was because a worker is
    // running.
    tarnwick_reply_result("success");
    return 0;
}

int tarnwick_api_get_dev_list(tarn_json_node *members)
{
    // Zero limits the list to USB disks; a nonzero value from the request lets every disk in the
    // table through.
    uint32_t alldev = 0;
    tarn_json_get_uint(members, "alldev", &alldev);

    // Each disk gets 1 KiB and one more covers the surrounding text, so three disks give 4096
    // bytes and an empty table still has room for an empty list.
    size_t cap = static_cast<size_t>(g_disk_num + 1) * 1024;
    char *area = static_cast<char *>(malloc(cap));
    if (!area) {
        tarnwick_reply_result("failed");
        return 0;
    }
    tarn_reply_builder b;
    tarn_reply_init(&b, area, cap);
    tarn_reply_raw(&b, "{\"list\":[");
    for (int i = 0; i < g_disk_num; i++) {
        const tarnwick_disk *d = &g_disk_list[i];
        if (alldev == 0 && d->type != TARN_DEV_TYPE_USB)
            continue;
        tarn_reply_raw(&b, "{");
        tarn_reply_string(&b, "name", d->disk_name);
        tarn_reply_string(&b, "model", d->disk_model);
        tarn_reply_string(&b, "size", d->human_readable_size);
        tarn_reply_number(&b, "tarn_valid", static_cast<uint32_t>(d->installed));
        tarn_reply_string(&b, "tarn_ver", d->installed_ver);
        tarn_reply_number(&b, "tarn_secure_boot", static_cast<uint32_t>(d->installed_secure_boot));
        tarn_reply_number(&b, "tarn_partstyle", static_cast<uint32_t>(d->installed_partstyle));
        tarn_reply_close(&b, '}');
        // The comma follows the last listed disk too, so the array is ended through
        // tarn_reply_close, as each object is, and not with a raw bracket.
        tarn_reply_raw(&b, ",");
    }
    tarn_reply_close(&b, ']');
    tarn_reply_raw(&b, "}");
    tarnwick_reply_built(&b);
    // The builder works in this area, so it is freed only after the reply has been handed over.
    free(area);
    return 0;
}
