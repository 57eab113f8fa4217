// The dispatcher's methods that report the engine's state: sysinfo and get_percent.
#include "dispatcher.h"
#include "frontend.h"
#include "reply_builder.h"
#include "settings.h"
#include "status.h"

int tarnwick_api_sysinfo(tarn_json_node *members)
{
    (void)members;
    char area[512];
    tarn_reply_builder b;
    // The builder is given the array's size along with the array, so a field added below must fit
    // in the same 512 bytes.
    tarn_reply_init(&b, area, sizeof(area));
    tarn_reply_raw(&b, "{");
    tarn_reply_string(&b, "token", g_cur_server_token);
    tarn_reply_string(&b, "language", g_cur_language);
    tarn_reply_string(&b, "tarnwick_ver", tarnwick_get_local_version());
    tarn_reply_number(&b, "partstyle", g_cur_part_style);
    // Progress is read at the moment of the call, so the flag can change right after the reply.
    tarn_reply_bool(&b, "busy", g_current_progress.load() != TARN_PROGRESS_IDLE);
    tarn_reply_string(&b, "process_disk", g_cur_process_diskname);
    tarn_reply_string(&b, "process_type", g_cur_process_type);
    tarn_reply_close(&b, '}');
    tarnwick_reply_built(&b);
    return 0;
}

int tarnwick_api_get_percent(tarn_json_node *members)
{
    (void)members;
    char area[128];
    tarn_reply_builder b;
    tarn_reply_init(&b, area, sizeof(area));
    tarn_reply_raw(&b, "{");
    // The stored result is reduced to two words: zero gives success, anything else failed. A
    // failed run still reports its disk, type and percent.
    tarn_reply_string(&b, "result", g_cur_process_result.load() != 0 ? "failed" : "success");
    tarn_reply_string(&b, "process_disk", g_cur_process_diskname);
    tarn_reply_string(&b, "process_type", g_cur_process_type);
    // The raw progress value is turned into a percentage here and is not sent itself.
    tarn_reply_number(&b, "percent", tarnwick_progress_percent(g_current_progress.load()));
    tarn_reply_close(&b, '}');
    tarnwick_reply_built(&b);
    return 0;
}
