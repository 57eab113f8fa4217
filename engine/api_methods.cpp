// The dispatcher's methods that answer from the engine's state: status, progress, settings and the
// disk list.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "disk.h"
#include "dispatcher.h"
#include "frontend.h"
#include "log.h"
#include "probe.h"
#include "reply_builder.h"
#include "settings.h"
#include "status.h"
#include "text_copy.h"

int tarnwick_api_sysinfo(tarn_json_node *members)
{
    (void)members;
    char area[512];
    tarn_reply_builder b;
    // The reply is built in the stack array, so it has to be handed over before this method
    // returns.
    tarn_reply_init(&b, area, sizeof(area));
    tarn_reply_raw(&b, "{");
    tarn_reply_string(&b, "token", g_cur_server_token);
    tarn_reply_string(&b, "language", g_cur_language);
    tarn_reply_string(&b, "tarnwick_ver", tarnwick_get_local_version());
    tarn_reply_number(&b, "partstyle", g_cur_part_style);
    // Busy means any progress value other than idle, the same test that holds back a rebuild of
    // the disk table.
    tarn_reply_bool(&b, "busy", g_current_progress.load() != TARN_PROGRESS_IDLE);
    tarn_reply_string(&b, "process_disk", g_cur_process_diskname);
    tarn_reply_string(&b, "process_type", g_cur_process_type);
    tarn_reply_close(&b, '}');
    tarnwick_reply_built(&b);
    return 0;
}

int tarnwick_api_set_language(tarn_json_node *members)
{
    const char *language = tarn_json_get_string_ex(members, "language");
    // A request without a language changes nothing and writes no settings file, yet it is answered
    // with success like the others.
    if (language) {
        // The text comes from the request and can have any length, so the copy into the global is
        // limited.
        tarn_copy_cut(g_cur_language, language, 126);
        tarnwick_http_save_cfg();
    }
    tarnwick_reply_result("success");
    return 0;
}

int tarnwick_api_set_partstyle(tarn_json_node *members)
{
    uint32_t style = 0;
    // Only 0 and 1 are accepted. A request with 2, or without a readable number, keeps the current
    // style and skips the save; the client sees success in both cases.
    if (tarn_json_get_uint(members, "partstyle", &style) == 0 && style <= 1) {
        g_cur_part_style = style;
        tarnwick_http_save_cfg();
    }
    tarnwick_reply_result("success");
    return 0;
}

int tarnwick_api_refresh_device(tarn_json_node *members)
{
    (void)members;
    // A running worker holds a pointer into the disk table; rebuild it only while idle.
    if (g_current_progress.load() == TARN_PROGRESS_IDLE) {
        tarnwick_disk_table_refresh();
    }
    // Success does not tell the client that a rebuild took place, since a run in progress skips
    // it.
    tarnwick_reply_result("success");
    return 0;
}

int tarnwick_api_get_dev_list(tarn_json_node *members)
{
    // Preset to the narrow choice: at 0 the loop passes over every disk whose type is not USB.
    uint32_t alldev = 0;
    tarn_json_get_uint(members, "alldev", &alldev);

    // The buffer grows with the table: 1024 bytes for each disk, listed or not, plus 1024 for the
    // frame. The added one also keeps the size above zero when there are no disks.
    size_t cap = static_cast<size_t>(g_disk_num + 1) * 1024;
    char *area = static_cast<char *>(malloc(cap));
    if (!area) {
        // Without a buffer the client gets a plain failed result in place of a list; the method
        // itself still returns 0.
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
        // Written after each listed disk without looking ahead, because later entries may all be
        // filtered out.
        tarn_reply_raw(&b, ",");
    }
    tarn_reply_close(&b, ']');
    tarn_reply_raw(&b, "}");
    tarnwick_reply_built(&b);
    // Freeing has to wait until tarnwick_reply_built is done with the builder, which points into
    // this memory.
    free(area);
    return 0;
}

int tarnwick_api_get_percent(tarn_json_node *members)
{
    (void)members;
    char area[128];
    tarn_reply_builder b;
    tarn_reply_init(&b, area, sizeof(area));
    tarn_reply_raw(&b, "{");
    // Any nonzero result reads as failed. Success only says that the result is zero at this
    // moment, not that a run has finished; percent carries the progress.
    tarn_reply_string(&b, "result", g_cur_process_result.load() != 0 ? "failed" : "success");
    tarn_reply_string(&b, "process_disk", g_cur_process_diskname);
    tarn_reply_string(&b, "process_type", g_cur_process_type);
    tarn_reply_number(&b, "percent", tarnwick_progress_percent(g_current_progress.load()));
    tarn_reply_close(&b, '}');
    tarnwick_reply_built(&b);
    return 0;
}
