#pragma once
// The QEMU Machine Protocol on the recorder's side: one JSON object per line from QEMU (the
// greeting, replies to commands and asynchronous events), commands written back. Every message is
// checked: a line that is no well-formed JSON object of the known kinds is rejected, not guessed.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

enum { QMP_LINE_LIMIT = 1 << 16, QMP_DEPTH_LIMIT = 16 };

enum qmp_kind { QMP_GREETING, QMP_RETURN, QMP_ERROR, QMP_EVENT };

struct qmp_message {
    qmp_kind kind;
    std::string id;        // of a reply: the id the command carried ("" when none or not a string)
    std::string event;     // of an event: its name
    std::string error;     // of an error reply: "CLASS: description"
    // The scalar members of "data" (events) by their path: "action", "reason", "info.type"...;
    // strings as they are, numbers, true, false and null as written.
    std::map<std::string, std::string> data;
    long long seconds;     // of an event: its time stamp, -1 when it had none
};

// Parses one line of QMP. 0 on success; -1 with the reason in *error.
int qmp_parse_line(const std::string &line, qmp_message *msg, std::string *error);

// A command as one line of JSON: {"execute": NAME, "arguments": {...}, "id": ID}. arguments holds
// string members; an empty map leaves "arguments" out.
std::string qmp_command(const std::string &name, const std::map<std::string, std::string> &arguments,
                        const std::string &id);

// The bytes from QEMU, cut into lines.
struct qmp_reader {
    std::string pending;
    bool overlong;         // the current line passed QMP_LINE_LIMIT and is being skipped
};

// Appends data and moves every complete line (without its line end) into *lines.
void qmp_reader_feed(qmp_reader *reader, const char *data, size_t len, std::vector<std::string> *lines);
