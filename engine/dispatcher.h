#pragma once
// The dispatcher's method table and the reply helpers of its methods; its entry point,
// tarnwick_func_handler, is declared with what front ends may call (frontend.h).
#include <cstdint>
#include <pthread.h>

#include "frontend.h"
#include "json.h"

extern char *g_pub_out_buf;  // reply buffer of the request being served
extern uint32_t g_pub_out_max; // its capacity: 256

// One row of the method table: the name a request gives in "method" and its function, which takes
// the request object's member list and always returns 0.
struct tarnwick_json_cb {
    const char *method;
    int (*func)(tarn_json_node *members);
};
extern const tarnwick_json_cb g_tarnwick_json_cb[10];

// Copies text into the reply buffer when it fits (length below g_pub_out_max), else logs
// "json buffer overflow" and replies { "result" : "failed" } instead, so that the caller never
// takes a cut or missing reply for an empty answer.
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
int tarnwick_api_persist(tarn_json_node *members);
