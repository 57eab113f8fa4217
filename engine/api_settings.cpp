// The dispatcher's methods that change a setting and save the settings file.
#include "dispatcher.h"
#include "settings.h"
#include "text_copy.h"

int tarnwick_api_set_language(tarn_json_node *members)
{
    const char *language = tarn_json_get_string_ex(members, "language");
    // Without a language the setting and its file stay as they are.
    if (language) {
        tarn_copy_cut(g_cur_language, language, 126);
        tarnwick_http_save_cfg();
    }
    tarnwick_reply_result("success");
    return 0;
}

int tarnwick_api_set_partstyle(tarn_json_node *members)
{
    uint32_t style = 0;
    // The range check comes before the assignment, so a value such as 2 never reaches the global
    // or the file; the reply is success all the same.
    if (tarn_json_get_uint(members, "partstyle", &style) == 0 && style <= 1) {
        g_cur_part_style = style;
        tarnwick_http_save_cfg();
    }
    tarnwick_reply_result("success");
    return 0;
}
