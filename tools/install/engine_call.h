#pragma once
// tarnwick-install talks to the engine only through the dispatcher: a request text in, a reply of
// at most 255 bytes out, as the installer window does.
#include <cstdint>

const int INST_REPLY_SIZE = 256;

// Empties reply (INST_REPLY_SIZE bytes) and serves the request.
void inst_call_engine(const char *request, char *reply);

// What a reply says: its "result" word (empty when the reply has none, such as an empty reply) and,
// for a progress reply, its "percent" (-1 when absent).
struct inst_reply {
    char result[32];
    int percent;
    char process_disk[64];
};
void inst_read_reply(const char *reply, inst_reply *out);

// One sentence for the user about a refusing or failing reply word.
const char *inst_reason_text(const char *word);
