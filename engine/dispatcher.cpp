#include "dispatcher.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "reply_builder.h"

pthread_mutex_t g_api_mutex = PTHREAD_MUTEX_INITIALIZER;
char *g_pub_out_buf = nullptr;
uint32_t g_pub_out_max = 0;

const tarnwick_json_cb g_tarnwick_json_cb[10] = {
    {"sysinfo", tarnwick_api_sysinfo},
    {"sel_language", tarnwick_api_set_language},
    {"sel_partstyle", tarnwick_api_set_partstyle},
    {"refresh_device", tarnwick_api_refresh_device},
    {"get_dev_list", tarnwick_api_get_dev_list},
    {"install", tarnwick_api_install},
    {"update", tarnwick_api_update},
    {"clean", tarnwick_api_clean},
    {"get_percent", tarnwick_api_get_percent},
    {"persist", tarnwick_api_persist},
};

namespace {

// A reply that does not fit is a failure the caller can tell from a method that gives no reply: the
// fixed failure reply, which always fits, stands in for it.
void reply_too_long(void)
{
    static const char failed[] = "{ \"result\" : \"failed\" }";
    tarnwick_syslog(1, "json buffer overflow\n");
    if (sizeof(failed) <= g_pub_out_max)
        memcpy(g_pub_out_buf, failed, sizeof(failed));
}

} // namespace

void tarnwick_reply(const char *text)
{
    if (!g_pub_out_buf)
        return;
    size_t len = strlen(text);
    if (len >= g_pub_out_max) {
        reply_too_long();
        return;
    }
    memcpy(g_pub_out_buf, text, len + 1);
}

void tarnwick_reply_built(const tarn_reply_builder *b)
{
    if (!g_pub_out_buf)
        return;
    if (b->overflow) {
        reply_too_long();
        return;
    }
    tarnwick_reply(b->buf);
}

void tarnwick_reply_result(const char *word)
{
    char text[64];
    // The fixed part takes 17 of the 63 usable characters, so a word longer than 46 would be cut.
    snprintf(text, sizeof(text), "{ \"result\" : \"%s\" }", word);
    tarnwick_reply(text);
}

void tarnwick_func_handler(const char *request, char *reply)
{
    g_pub_out_buf = reply;
    g_pub_out_max = 256;

    size_t len = strlen(request);
    tarn_json_node *root = static_cast<tarn_json_node *>(calloc(1, sizeof(tarn_json_node)));
    char *copy = static_cast<char *>(malloc(len + 1));
    // Either allocation may have failed; free accepts null, so both are released.
    if (!root || !copy) {
        tarnwick_syslog(2, "Failed to alloc new buf.\n");
        tarnwick_reply_result("invalidfmt");
        free(copy);
        free(root);
        return;
    }
    memcpy(copy, request, len + 1);

    // The tree's strings point into the copy, at the same offsets as in the request text.
    const char *end = request;
    if (tarn_json_parse_value(copy, request, root, request, &end) != 0) {
        tarnwick_syslog(2, "Failed to parse json data %s start=%p, end=%p:%s.\n", request,
                        static_cast<const void *>(request), static_cast<const void *>(end), end);
        tarnwick_reply_result("invalidfmt");
    } else {
        pthread_mutex_lock(&g_api_mutex);
        tarn_json_node *members = root->child;
        const char *method = tarn_json_get_string_ex(members, "method");
        if (method) {
            // An unknown or missing method writes nothing, and the reply buffer keeps what it
            // held.
            for (const tarnwick_json_cb &row : g_tarnwick_json_cb) {
                if (strcmp(row.method, method) == 0) {
                    row.func(members);
                    break;
                }
            }
        }
        pthread_mutex_unlock(&g_api_mutex);
    }

    tarn_json_free(root);
    // The method name points into this copy, so it has to last until the dispatch is over.
    free(copy);
}
