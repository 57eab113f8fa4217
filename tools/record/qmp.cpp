/*
 * Cuts QEMU's byte stream into lines, parses each line as JSON and builds the commands sent back.
 * qmp_reader_feed collects bytes until a line is whole; qmp_parse_line then flattens the line's
 * object into a map from dotted paths to text and takes the message's kind and fields from that
 * map. The parsing functions share one json_cursor: they move its position past what they have
 * read, and on failure store a reason in it and return false, which the callers pass up. What must
 * last between calls lives in the caller's qmp_reader.
 */
#include "qmp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// text is a reference, so the parsed string must outlive the cursor. pos never passes text.size();
// the compare calls below need that, because std::string::compare throws when its start lies past
// the end.
struct json_cursor {
    const std::string &text;
    size_t pos;
    std::string error;
};

void skip_blanks(json_cursor *c)
{
    while (c->pos < c->text.size() && strchr(" \t\r\n", c->text[c->pos]))
        c->pos++;
}

bool fail(json_cursor *c, const char *why)
{
    // The first reason wins: an outer function may add its own failure to an inner one, and the
    // inner one is more exact.
    if (c->error.empty())
        c->error = std::string(why) + " at byte " + std::to_string(c->pos);
    return false;
}

void put_utf8(std::string *out, unsigned cp)
{
    // Each further byte carries six bits. U+20AC falls in the third range and becomes E2 82 AC.
    // The caller has already refused lone surrogates.
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool parse_hex4(json_cursor *c, unsigned *out)
{
    // Tested once for all four digits, so the loop can index freely. "20AC" builds up as 0x2,
    // 0x20, 0x20A, 0x20AC.
    if (c->pos + 4 > c->text.size())
        return fail(c, "short \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; i++) {
        char h = c->text[c->pos++];
        v <<= 4;
        if (h >= '0' && h <= '9')
            v |= static_cast<unsigned>(h - '0');
        else if (h >= 'a' && h <= 'f')
            v |= static_cast<unsigned>(h - 'a' + 10);
        else if (h >= 'A' && h <= 'F')
            v |= static_cast<unsigned>(h - 'A' + 10);
        else
            return fail(c, "bad \\u escape");
    }
    *out = v;
    return true;
}

bool parse_string(json_cursor *c, std::string *out)
{
    if (c->pos >= c->text.size() || c->text[c->pos] != '"')
        return fail(c, "string expected");
    c->pos++;
    // out may hold text already: parse_value passes a key preset to the member's index.
    out->clear();
    while (c->pos < c->text.size()) {
        // Unsigned, because UTF-8 bytes from 0x80 up would be negative in a signed char and count
        // as control characters below.
        unsigned char ch = static_cast<unsigned char>(c->text[c->pos++]);
        if (ch == '"')
            return true;
        if (ch < 0x20)
            return fail(c, "control character in a string");
        if (ch != '\\') {
            out->push_back(static_cast<char>(ch));
            continue;
        }
        if (c->pos >= c->text.size())
            break;
        char e = c->text[c->pos++];
        switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
            unsigned cp;
            if (!parse_hex4(c, &cp))
                return false;
            // Characters above U+FFFF come as a high and a low surrogate: D83D DE00 gives 0x10000
            // + (0x3D << 10) + 0x200 = 0x1F600.
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                unsigned low;
                if (c->text.compare(c->pos, 2, "\\u") != 0)
                    return fail(c, "lone surrogate");
                c->pos += 2;
                if (!parse_hex4(c, &low) || low < 0xDC00 || low > 0xDFFF)
                    return fail(c, "lone surrogate");
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                return fail(c, "lone surrogate");
            }
            put_utf8(out, cp);
            break;
        }
        default:
            return fail(c, "bad escape");
        }
    }
    return fail(c, "unterminated string");
}

bool parse_value(json_cursor *c, const std::string &path, int depth, std::map<std::string, std::string> *flat);

bool parse_scalar(json_cursor *c, std::string *out)
{
    // The number is scanned with a local position, so the cursor moves only on success and an
    // error names the number's first byte. The text is kept unconverted, so long integers lose no
    // digits.
    size_t start = c->pos;
    static const char *const words[] = {"true", "false", "null"};
    for (const char *w : words) {
        size_t n = strlen(w);
        if (c->text.compare(c->pos, n, w) == 0) {
            c->pos += n;
            *out = w;
            return true;
        }
    }
    // A number: -?digits(.digits)?([eE][+-]?digits)?
    size_t p = c->pos;
    if (p < c->text.size() && c->text[p] == '-')
        p++;
    size_t digits = p;
    while (p < c->text.size() && c->text[p] >= '0' && c->text[p] <= '9')
        p++;
    if (p == digits)
        return fail(c, "value expected");
    if (p < c->text.size() && c->text[p] == '.') {
        size_t f = ++p;
        while (p < c->text.size() && c->text[p] >= '0' && c->text[p] <= '9')
            p++;
        if (p == f)
            return fail(c, "bad number");
    }
    if (p < c->text.size() && (c->text[p] == 'e' || c->text[p] == 'E')) {
        p++;
        if (p < c->text.size() && (c->text[p] == '+' || c->text[p] == '-'))
            p++;
        size_t e = p;
        while (p < c->text.size() && c->text[p] >= '0' && c->text[p] <= '9')
            p++;
        if (p == e)
            return fail(c, "bad number");
    }
    c->pos = p;
    *out = c->text.substr(start, p - start);
    return true;
}

// Parses a value; scalars go into flat under path (members joined by ".", array items by index).
bool parse_value(json_cursor *c, const std::string &path, int depth, std::map<std::string, std::string> *flat)
{
    // Recursive; the outermost object has depth 0 and depth 16 is still accepted, which bounds the
    // stack a nested line can use. {"a": {"b": [5, "x"]}} leaves a = {...}, a.b = [...], a.b.0 = 5
    // and a.b.1 = x in flat.
    if (depth > QMP_DEPTH_LIMIT)
        return fail(c, "nested too deeply");
    skip_blanks(c);
    if (c->pos >= c->text.size())
        return fail(c, "value expected");
    char ch = c->text[c->pos];
    if (ch == '{' || ch == '[') {
        bool object = ch == '{';
        char close = object ? '}' : ']';
        c->pos++;
        // Without this marker {"return": {}} would leave no trace in flat and qmp_parse_line could
        // not tell it is a reply.
        if (!path.empty())
            (*flat)[path] = object ? "{...}" : "[...]";   // the member itself, also when empty
        skip_blanks(c);
        // Empty containers must end here: the loop below demands a member each time round, which
        // also refuses a comma before the closing sign.
        if (c->pos < c->text.size() && c->text[c->pos] == close) {
            c->pos++;
            return true;
        }
        for (size_t index = 0;; index++) {
            std::string key = std::to_string(index);
            if (object) {
                skip_blanks(c);
                if (!parse_string(c, &key))
                    return false;
                skip_blanks(c);
                if (c->pos >= c->text.size() || c->text[c->pos] != ':')
                    return fail(c, "':' expected");
                c->pos++;
            }
            if (!parse_value(c, path.empty() ? key : path + "." + key, depth + 1, flat))
                return false;
            skip_blanks(c);
            if (c->pos < c->text.size() && c->text[c->pos] == ',') {
                c->pos++;
                continue;
            }
            if (c->pos < c->text.size() && c->text[c->pos] == close) {
                c->pos++;
                return true;
            }
            return fail(c, "',' or end expected");
        }
    }
    std::string v;
    if (ch == '"') {
        if (!parse_string(c, &v))
            return false;
    } else if (!parse_scalar(c, &v)) {
        return false;
    }
    (*flat)[path] = v;
    return true;
}

std::string json_string(const std::string &s)
{
    std::string out = "\"";
    // Unsigned for the same reason as in parse_string: UTF-8 bytes must pass through instead of
    // being escaped.
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(ch));
        } else if (ch < 0x20) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", ch);
            out += buf;
        } else {
            out.push_back(static_cast<char>(ch));
        }
    }
    return out + "\"";
}

bool has_prefix(const std::string &key, const char *prefix)
{
    return key.compare(0, strlen(prefix), prefix) == 0;
}

} // namespace

int qmp_parse_line(const std::string &line, qmp_message *msg, std::string *error)
{
    *msg = qmp_message();
    msg->seconds = -1;
    json_cursor c = {line, 0, ""};
    skip_blanks(&c);
    if (c.pos >= line.size() || line[c.pos] != '{') {
        *error = "not a JSON object";
        return -1;
    }
    std::map<std::string, std::string> flat;
    if (!parse_value(&c, "", 0, &flat)) {
        *error = c.error;
        return -1;
    }
    skip_blanks(&c);
    if (c.pos != line.size()) {
        *error = "text after the object";
        return -1;
    }
    // Nested members have a dot in their path, so a "return" inside "data" does not count. The
    // flags add up to 0 for {"id": "x"} and to 2 for an object with both "return" and "error";
    // both are refused.
    bool greeting = false, ret = false, err = false, event = false;
    for (const auto &kv : flat) {
        greeting = greeting || kv.first == "QMP";
        ret = ret || kv.first == "return";
        err = err || kv.first == "error";
        event = event || kv.first == "event";
    }
    if (greeting + ret + err + event != 1) {
        *error = "neither a greeting, a reply nor an event";
        return -1;
    }
    auto id = flat.find("id");
    if (id != flat.end())
        msg->id = id->second;
    if (greeting) {
        msg->kind = QMP_GREETING;
    } else if (ret) {
        msg->kind = QMP_RETURN;
    } else if (err) {
        msg->kind = QMP_ERROR;
        // A missing class or description leaves its side of the colon empty, since [] adds an
        // empty entry.
        msg->error = flat["error.class"] + ": " + flat["error.desc"];
    } else {
        msg->kind = QMP_EVENT;
        msg->event = flat["event"];
        if (msg->event.empty() || msg->event.size() > 64) {
            *error = "an event without a name";
            return -1;
        }
        // The session writes this name unchanged into events.txt, where a blank or line break
        // would upset the line's layout. An event that is an object fails here too, as its text is
        // "{...}".
        for (char ch : msg->event) {
            if (!((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_')) {
                *error = "an event name that is no QMP name";
                return -1;
            }
        }
        // Cuts off the five characters of "data.", so "data.info.type" is stored as "info.type".
        for (const auto &kv : flat)
            if (has_prefix(kv.first, "data.") && kv.second != "{...}" && kv.second != "[...]")
                msg->data[kv.first.substr(5)] = kv.second;
        auto secs = flat.find("timestamp.seconds");
        if (secs != flat.end())
            msg->seconds = atoll(secs->second.c_str());
    }
    return 0;
}

std::string qmp_command(const std::string &name, const std::map<std::string, std::string> &arguments,
                        const std::string &id)
{
    // A result looks like {"execute": "screendump", "arguments": {"format": "png"}, "id":
    // "screenshot-1"}. json_string quotes every name and value, so a quote in a file name cannot
    // end its string early.
    std::string out = "{\"execute\": " + json_string(name);
    if (!arguments.empty()) {
        out += ", \"arguments\": {";
        bool first = true;
        for (const auto &kv : arguments) {
            out += (first ? "" : ", ") + json_string(kv.first) + ": " + json_string(kv.second);
            first = false;
        }
        out += "}";
    }
    if (!id.empty())
        out += ", \"id\": " + json_string(id);
    return out + "}\n";
}

void qmp_reader_feed(qmp_reader *r, const char *data, size_t len, std::vector<std::string> *lines)
{
    // One call may bring part of a line or several lines; bytes after the last line end wait in
    // r->pending for the next call.
    for (size_t i = 0; i < len; i++) {
        char ch = data[i];
        if (ch == '\n') {
            // An overlong line is dropped whole, and its line end switches the reader back to
            // collecting.
            if (!r->overlong) {
                if (!r->pending.empty() && r->pending.back() == '\r')
                    r->pending.pop_back();
                lines->push_back(r->pending);
            }
            r->pending.clear();
            r->overlong = false;
            continue;
        }
        if (r->overlong)
            continue;
        // A line of 65536 bytes still passes; one byte more discards it, so memory stays bounded
        // when no line end comes.
        if (r->pending.size() >= QMP_LINE_LIMIT) {
            r->pending.clear();
            r->overlong = true;
            continue;
        }
        r->pending.push_back(ch);
    }
}
