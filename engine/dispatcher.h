#pragma once
// The engine's single entry point: a JSON request in, a JSON reply (at most 255 bytes) out.
#include <cstdint>
#include <pthread.h>

#include "json.h"

extern pthread_mutex_t g_api_mutex;
extern char *g_pub_out_buf;  // reply buffer of the request being served
extern uint32_t g_pub_out_max; // its capacity: 256

// One row of the method table: the name a request gives in "method" and its function, which takes
// the request object's member list and always returns 0.
struct tarnwick_json_cb {
    const char *method;
    int (*func)(tarn_json_node *members);
};
extern const tarnwick_json_cb g_tarnwick_json_cb[9];

void tarnwick_func_handler(const char *request, char *reply);

// Copies text into the reply buffer when it fits (length below g_pub_out_max), else logs
// "json buffer overflow" and leaves the buffer unchanged.
void tarnwick_reply(const char *text);
// Delivers a built reply under the same rule; an area that ran out of room counts as overflow.
struct tarn_reply_builder;
void tarnwick_reply_built(const tarn_reply_builder *b);
// Writes the fixed reply { "result" : "<word>" }.
void tarnwick_reply_result(const char *word);

int tarnwick_api_sysinfo(tarn_json_node *members);
int tarnwick_api_set_language(tarn_json_node *members);
int tarnwick_api_set_partstyle(tarn_json_node *members);
int tarnwick_api_refresh_device(tarn_json_node *members);
int tarnwick_api_get_dev_list(tarn_json_node *members);
int tarnwick_api_install(tarn_json_node *members);
int tarnwick_api_update(tarn_json_node *members);
int tarnwick_api_clean(tarn_json_node *members);
int tarnwick_api_get_percent(tarn_json_node *members);
