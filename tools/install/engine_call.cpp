// Requests to the engine's dispatcher and the reading of its replies with the engine's JSON reader.
#include "engine_call.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend.h"

namespace {

// Carries requests to the engine and turns its replies into fields that the commands can test. A
// caller fills a reply buffer through inst_call_engine, has inst_read_reply take it apart and
// compares the result word; inst_reason_text then puts a refusing word into a sentence. No state
// is kept between calls. A reply that cannot be parsed reads the same as an empty one: no result
// word and percent -1.
struct reason {
    const char *word;
    const char *text;
};

// Words are matched exactly, case included; one without a row here gets the general refusal text.
const reason kReasons[] = {
    {"busy", "the engine is busy with another job"},
    {"invalidfmt", "the engine did not understand the request"},
    {"notfound", "the disk is not in the disk table or has gone away"},
    {"4kn", "the disk has 4096-byte sectors (4K native), which Tarnwick does not support"},
    {"mbr2tb", "the disk is larger than 2 TiB, which an MBR cannot cover; use --gpt"},
    {"reserve_invalid", "the disk is smaller than the space to keep free plus 64 MiB"},
    {"failed", "the disk could not be unmounted, opened or written"},
};

// Looks a member up without the reader's log line for a missing key: replies differ in members.
const tarn_json_node *member(const tarn_json_node *list, const char *key, uint32_t type)
{
    // The type must match as well as the name, so a "percent" sent as a string counts as absent.
    for (const tarn_json_node *n = list; n; n = n->next)
        if (n->type == type && n->name && strcmp(n->name, key) == 0)
            return n;
    return nullptr;
}

} // namespace

void inst_call_engine(const char *request, char *reply)
{
    reply[0] = '\0';
    tarnwick_func_handler(request, reply);
    // Whatever the handler wrote, strlen in inst_read_reply now stops inside the buffer.
    reply[INST_REPLY_SIZE - 1] = '\0';
}

void inst_read_reply(const char *reply, inst_reply *out)
{
    memset(out, 0, sizeof(*out));
    // The memset alone would leave 0, which a caller would take for real progress.
    out->percent = -1;
    if (!reply[0])
        return;
    size_t len = strlen(reply);
    tarn_json_node *root = static_cast<tarn_json_node *>(calloc(1, sizeof(tarn_json_node)));
    char *copy = static_cast<char *>(malloc(len + 1));
    if (root && copy) {
        memcpy(copy, reply, len + 1);
        const char *end = reply;
        if (tarn_json_parse_value(copy, reply, root, reply, &end) == 0 && root->type == TARN_JSON_OBJECT) {
            const tarn_json_node *n = member(root->child, "result", TARN_JSON_STRING);
            if (n)
                snprintf(out->result, sizeof(out->result), "%s", n->value.str);
            n = member(root->child, "process_disk", TARN_JSON_STRING);
            if (n)
                snprintf(out->process_disk, sizeof(out->process_disk), "%s", n->value.str);
            n = member(root->child, "percent", TARN_JSON_NUMBER);
            // A number above 100 leaves percent at -1, and the polling loop then shows nothing for
            // that reply.
            if (n && n->value.num <= 100)
                out->percent = static_cast<int>(n->value.num);
        }
    }
    // The wanted values were copied into out above, so nothing in it points into the tree or the
    // text released here.
    tarn_json_free(root);
    free(copy);
}

const char *inst_reason_text(const char *word)
{
    for (const reason &r : kReasons)
        if (strcmp(r.word, word) == 0)
            return r.text;
    return word[0] ? "the engine refused the request" : "the engine gave no answer";
}
