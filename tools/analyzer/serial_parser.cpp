#include "serial_parser.h"

#include "byte_search.h"
#include "serial_rules.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

const char *const boot_stage_names[STAGE_COUNT] = {
    "unknown", "firmware", "bootloader", "kernel_init", "hardware_init",
    "userspace", "login", "shell", "complete", "error",
};

namespace {

// Bytes after the first "[" of a line too long for the buffer that can hold its time stamp; a
// kernel time stamp takes a few dozen.
const size_t SERIAL_STAMP_SPAN = 4096;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool stamp_by_strtod(const char *number, serial_stamp *stamp)
{
    char *end = nullptr;
    double v = strtod(number, &end);
    if (end == number || *end != ']')
        return false;
    stamp->decimals = -1;
    stamp->seconds = v;
    return true;
}

const double powers_of_ten[] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22,
};

// The kernel's usual stamp, "[%5u.%06u]": open[0, 14) is "[", spaces and at least one digit to
// open[6], ".", six digits and "]". Checked and converted with few branches, since nearly every
// line of a kernel's console has one. open[0, 14) must be readable.
bool usual_kernel_stamp(const char *open, serial_stamp *stamp)
{
    if (open[6] != '.' || open[13] != ']')
        return false;
    bool ok = true, digit_seen = false;
    uint64_t whole = 0;
    for (int k = 1; k <= 5; k++) {
        unsigned d = static_cast<unsigned char>(open[k]) - unsigned('0');
        bool digit = d <= 9;
        ok &= digit || (open[k] == ' ' && !digit_seen);
        digit_seen |= digit;
        whole = whole * 10 + (digit ? d : 0);
    }
    uint64_t fraction = 0;
    for (int k = 7; k <= 12; k++) {
        unsigned d = static_cast<unsigned char>(open[k]) - unsigned('0');
        ok &= d <= 9;
        fraction = fraction * 10 + d;
    }
    if (!ok || !digit_seen)
        return false;
    stamp->significand = whole * 1000000 + fraction;
    stamp->decimals = 6;
    stamp->kernel_ms = static_cast<int64_t>(whole * 1000 + fraction / 1000);
    return true;
}

} // namespace

// Kernel time stamps ("[    2.345678]") are read here directly, as a significand below 2^53 and
// a number of places up to 22; the library's conversion takes every other form.
bool serial_line_stamp(const char *text, size_t len, serial_stamp *stamp)
{
    stamp->kernel_ms = -1;
    const char *open = len > 0 && text[0] == '[' ? text : find_byte(text, len, '[');
    if (!open)
        return false;
    if (static_cast<size_t>(open - text) + 14 <= len && usual_kernel_stamp(open, stamp))
        return true;
    const char *number = open + 1;
    const char *p = number;
    while (*p == ' ')
        p++;
    switch (*p) {
    case '+': case '-': case 'i': case 'I': case 'n': case 'N': case '\t': case '\v': case '\f': case '\r':
        return stamp_by_strtod(number, stamp);
    default:
        break;
    }
    const uint64_t exact_limit = ((uint64_t(1) << 53) - 10) / 10;
    uint64_t significand = 0;
    int digits = 0, decimals = 0;
    bool exact = true;
    bool fraction = false;
    // The kernel's form, counted alongside: whole seconds, and milliseconds of the fraction.
    int64_t whole = 0, ms = 0;
    for (;; p++) {
        if (is_digit(*p)) {
            int d = *p - '0';
            if (significand > exact_limit)
                exact = false;
            else
                significand = significand * 10 + static_cast<uint64_t>(d);
            if (!fraction) {
                if (digits < 13)
                    whole = whole * 10 + d;
            } else if (decimals < 3) {
                ms = ms * 10 + d;
            }
            digits++;
            decimals += fraction;
        } else if (*p == '.' && !fraction) {
            fraction = true;
        } else {
            break;
        }
    }
    if (digits == 0)
        return false;
    int whole_digits = digits - decimals;
    if (*p == ']' && fraction && whole_digits >= 1 && whole_digits <= 12 && decimals >= 1) {
        for (int d = decimals; d < 3; d++)
            ms *= 10;
        stamp->kernel_ms = whole * 1000 + ms;
    }
    if (*p == 'e' || *p == 'E' || *p == 'x' || *p == 'X' || !exact || decimals > 22)
        return stamp_by_strtod(number, stamp);
    if (*p != ']')
        return false;
    stamp->significand = significand;
    stamp->decimals = decimals;
    return true;
}

// Both the significand and the power of ten are exact doubles, so the one division rounds exactly
// like the library's conversion of the same digits.
double serial_stamp_seconds(const serial_stamp &stamp)
{
    if (stamp.decimals < 0)
        return stamp.seconds;
    return static_cast<double>(stamp.significand) / powers_of_ten[stamp.decimals];
}

namespace {

// A line longer than the buffer, classified piece by piece: the keywords found so far, the
// first error-slot bytes, the bytes after its first "[" and the resolution search.
struct long_line_state {
    bool active;
    bool text_ended;     // a NUL byte ended the text; the rest is only skipped
    size_t text_len;
    keyword_bits found;
    char head[SERIAL_ERROR_LINE_SIZE];
    size_t head_len;
    bool bracket_seen;
    char stamp[SERIAL_STAMP_SPAN + 2];   // "[" and what follows it
    size_t stamp_len;
    bool resolution_open;
    resolution_scan resolution;
    char hook_head[SERIAL_HOOK_HEAD];   // the line's first bytes as read, for a line hook
    size_t hook_head_len;
};

struct serial_reader {
    serial_summary *summary;
    const keyword_table *keywords;
    double first_ts;          // the first time stamp that is not below zero, or below zero
    serial_stamp last_stamp;  // converted at the end
    bool stamp_seen;
    long_line_state *long_line;
    const char *own_prompt;   // a prompt of one's own, or null
    bool kernel_started;      // a line of the kernel's stage or a later one was seen
    serial_report_state report;   // the panic's or oops's report the lines are in
};

struct line_verdict {
    boot_stage stage;
    bool repeat;   // part of an error counted before: no error slot, no panic of its own
};

// The stage of a line in its boot, from its stage by keywords (found: its keywords, null for a
// line too short for any): a shell prompt, the init the kernel started, and whether an error line
// belongs to the report of a panic or an oops counted before. sign: the line may hold "#" or "$".
line_verdict judge_line(serial_reader *r, boot_stage stage, const keyword_bits *found, const char *text, size_t len,
                        bool sign = true)
{
    line_verdict v = {serial_stage_in_boot(stage, text, len, r->kernel_started && sign, r->own_prompt), false};
    if (found)
        serial_rules_init(*found, &r->summary->init);
    if (v.stage >= STAGE_KERNEL_INIT && v.stage < STAGE_ERROR)
        r->kernel_started = true;
    if (found || v.stage != STAGE_UNKNOWN)
        v.repeat = serial_report_step(&r->report, v.stage, found) == REPORT_REPEAT;
    return v;
}

// Counts one classified line; text is its first bytes for an error slot. A repeated panic (the
// line closing a panic report) counts as an error line but takes no slot.
void count_line(serial_reader *r, boot_stage stage, const char *text, size_t len, bool repeat = false)
{
    serial_summary *s = r->summary;
    s->total_lines++;
    s->stage_lines[stage]++;
    if (stage == STAGE_ERROR) {
        s->final_stage = STAGE_ERROR;
        if (s->error_count < SERIAL_MAX_ERRORS && !repeat) {
            size_t n = len < SERIAL_ERROR_LINE_SIZE - 1 ? len : SERIAL_ERROR_LINE_SIZE - 1;
            memcpy(s->error_lines[s->error_count], text, n);
            s->error_lines[s->error_count][n] = '\0';
            s->error_count++;
        }
    } else if (stage != STAGE_UNKNOWN && stage > s->final_stage) {
        s->final_stage = stage;
    }
}

// The line's time stamp, as kernel_ms (-1: none); text[len] is NUL.
int64_t note_timestamp(serial_reader *r, const char *text, size_t len)
{
    serial_stamp stamp;
    if (!serial_line_stamp(text, len, &stamp))
        return -1;
    if (r->first_ts < 0)
        r->first_ts = serial_stamp_seconds(stamp);
    r->last_stamp = stamp;
    r->stamp_seen = true;
    return stamp.kernel_ms;
}

// Classifies one whole line held in the buffer. text[len] is writable; it is the line feed or
// the byte after the data. What was found goes to *seen.
void record_line(serial_reader *r, char *line, size_t len, serial_line_seen *seen)
{
    bool cr = len > 0 && line[len - 1] == '\r';
    if (cr)
        len--;
    if (len == 0)
        return;
    // From here on the line is a C string: a NUL byte ends it.
    const char *nul = find_byte(line, len, '\0');
    size_t text_len = nul ? static_cast<size_t>(nul - line) : len;
    line[text_len] = '\0';
    seen->classified = true;
    seen->text_len = text_len;
    seen->nul_cut = nul != nullptr;
    seen->cr = cr;
    seen->stage = STAGE_UNKNOWN;
    seen->repeat = false;

    keyword_bits found = {};
    keyword_table_scan(r->keywords, line, text_len, &found);
    bool none = true;
    for (uint64_t word : found.word)
        none = none && word == 0;
    serial_graphics *g = &r->summary->graphics;
    line_verdict v = judge_line(r, none ? STAGE_UNKNOWN : serial_rules_stage(found), none ? nullptr : &found,
                                line, text_len);
    seen->stage = v.stage;
    seen->repeat = v.repeat;
    count_line(r, v.stage, line, text_len, v.repeat);
    if (!none)
        serial_rules_graphics(found, g);
    if (g->resolution[0] == '\0')
        serial_find_resolution(line, text_len, g->resolution);
    seen->stamp_ms = note_timestamp(r, line, text_len);
}

// Byte classes of the short-line path: the bytes that make a line need more than the keyword scan.
enum { BYTE_LF = 1, BYTE_NUL = 2, BYTE_X = 4, BYTE_OPEN = 8, BYTE_SIGN = 16 };

struct byte_classes {
    uint8_t of[256];
};

const byte_classes &short_line_classes()
{
    static const byte_classes table = [] {
        byte_classes t = {};
        t.of[static_cast<unsigned char>('\n')] = BYTE_LF;
        t.of[0] = BYTE_NUL;
        t.of[static_cast<unsigned char>('x')] = BYTE_X;
        t.of[static_cast<unsigned char>('X')] = BYTE_X;
        t.of[static_cast<unsigned char>('[')] = BYTE_OPEN;
        t.of[static_cast<unsigned char>('#')] = BYTE_SIGN;   // a shell prompt's
        t.of[static_cast<unsigned char>('$')] = BYTE_SIGN;
        return t;
    }();
    return table;
}

// A short line found by the byte-class pass: seen holds the classes of its bytes, so the NUL, the
// resolution and the time stamp are looked for only when a byte that starts them is there. The
// same result as record_line.
// Inlined into the reader's loop: most lines of some logs take this path.
__attribute__((always_inline)) inline void record_short_line(serial_reader *r, char *line, size_t len, unsigned seen,
                                                             serial_line_seen *out)
{
    bool cr = len > 0 && line[len - 1] == '\r';
    if (cr)
        len--;
    if (len == 0)
        return;
    size_t text_len = len;
    bool nul_cut = false;
    if (seen & BYTE_NUL) {
        const char *nul = find_byte(line, len, '\0');
        if (nul) {
            text_len = static_cast<size_t>(nul - line);
            nul_cut = true;
        }
    }
    line[text_len] = '\0';
    boot_stage stage = STAGE_UNKNOWN;
    serial_graphics *g = &r->summary->graphics;
    keyword_bits found = {};
    bool none = true;
    if (text_len >= KEYWORD_MIN_LEN) {
        keyword_table_scan(r->keywords, line, text_len, &found);
        for (uint64_t word : found.word)
            none = none && word == 0;
        if (!none) {
            stage = serial_rules_stage(found);
            serial_rules_graphics(found, g);
        }
    }
    line_verdict v = {stage, false};
    // Only a line with a prompt's sign, a line of an error's report or one with keywords can be
    // judged otherwise than by its keywords.
    if ((seen & BYTE_SIGN) || r->own_prompt || !none)
        v = judge_line(r, stage, none ? nullptr : &found, line, text_len, (seen & BYTE_SIGN) != 0);
    count_line(r, v.stage, line, text_len, v.repeat);
    out->classified = true;
    out->text_len = text_len;
    out->nul_cut = nul_cut;
    out->cr = cr;
    out->stage = v.stage;
    out->repeat = v.repeat;
    if ((seen & BYTE_X) && g->resolution[0] == '\0')
        serial_find_resolution(line, text_len, g->resolution);
    out->stamp_ms = (seen & BYTE_OPEN) ? note_timestamp(r, line, text_len) : -1;
}

// Counts the lines of 1 or 2 bytes (and a carriage return) at p[0, n), each ended by its line feed,
// with no NUL byte, "#" or "$", up to the first other line; *next becomes the offset after them
// (added to what it holds).
inline size_t plain_lines(const byte_classes &classes, const char *p, size_t n, size_t *next)
{
    const unsigned char *q = reinterpret_cast<const unsigned char *>(p);
    const unsigned char *end = q + n;
    size_t count = 0;
    const unsigned stop = BYTE_LF | BYTE_NUL | BYTE_SIGN;
    while (end - q >= 4) {
        size_t len;
        if (q[1] == '\n')
            len = q[0] == '\r' ? 0 : 1;   // "\r" alone is an empty line
        else if (q[2] == '\n')
            len = 2;
        else if (q[3] == '\n' && q[2] == '\r')
            len = 3;
        else
            break;
        if (len == 0 || (classes.of[q[0]] & stop) || (len > 1 && (classes.of[q[1]] & stop)))
            break;
        q += len + 1;
        count++;
    }
    *next += static_cast<size_t>(q - reinterpret_cast<const unsigned char *>(p));
    return count;
}

// Takes the next piece of a long line: piece[0, seen) was part of the previous piece (kept so
// that keywords across the cut are found), piece[seen, len) is new. piece[len] is writable.
void long_line_piece(serial_reader *r, char *piece, size_t seen, size_t len)
{
    long_line_state *l = r->long_line;
    if (!l->active) {
        memset(l, 0, sizeof(*l));
        l->active = true;
        l->resolution_open = r->summary->graphics.resolution[0] == '\0';
        resolution_scan_start(&l->resolution);
        l->hook_head_len = len < size_t(SERIAL_HOOK_HEAD) ? len : size_t(SERIAL_HOOK_HEAD);
        memcpy(l->hook_head, piece, l->hook_head_len);
    }
    if (l->text_ended)
        return;
    piece[len] = '\0';
    const char *nul = static_cast<const char *>(memchr(piece + seen, '\0', len - seen));
    size_t end = nul ? static_cast<size_t>(nul - piece) : len;
    keyword_table_scan(r->keywords, piece, end, &l->found);

    const char *fresh = piece + seen;
    size_t n = end - seen;
    size_t take = SERIAL_ERROR_LINE_SIZE - 1 - l->head_len;
    if (take > n)
        take = n;
    memcpy(l->head + l->head_len, fresh, take);
    l->head_len += take;
    if (!l->bracket_seen) {
        const char *open = static_cast<const char *>(memchr(fresh, '[', n));
        if (open) {
            l->bracket_seen = true;
            size_t skip = static_cast<size_t>(open - fresh);
            fresh += skip;
            n -= skip;
        }
    }
    if (l->bracket_seen && l->stamp_len < SERIAL_STAMP_SPAN + 1) {
        size_t room = SERIAL_STAMP_SPAN + 1 - l->stamp_len;
        size_t copy = n < room ? n : room;
        memcpy(l->stamp + l->stamp_len, fresh, copy);
        l->stamp_len += copy;
    }
    if (l->resolution_open &&
        resolution_scan_feed(&l->resolution, piece + seen, end - seen, r->summary->graphics.resolution))
        l->resolution_open = false;
    l->text_len += end - seen;
    if (nul)
        l->text_ended = true;
}

// The rest of a long line up to its line feed (or the end of the log). A carriage return before
// the line feed is left in: no keyword holds one, it ends a time stamp or a resolution just as the
// end of the line does, and the error slot holds only the first 255 bytes.
void long_line_end(serial_reader *r, char *piece, size_t seen, size_t len)
{
    long_line_state *l = r->long_line;
    long_line_piece(r, piece, seen, len);
    line_verdict v = judge_line(r, serial_rules_stage(l->found), &l->found, l->head, l->head_len);
    count_line(r, v.stage, l->head, l->head_len, v.repeat);
    serial_graphics *g = &r->summary->graphics;
    serial_rules_graphics(l->found, g);
    if (l->resolution_open)
        resolution_scan_end(&l->resolution, g->resolution);
    if (l->bracket_seen) {
        // A number reaching past the span is no time stamp; one that ends in it converts exactly
        // as it would in the whole line, since "]" continues no number.
        l->stamp[l->stamp_len] = '\0';
        note_timestamp(r, l->stamp, l->stamp_len);
    }
    l->active = false;
}

uint64_t duration_ms(double first, double last)
{
    if (!(first >= 0) || !(last >= first))
        return 0;
    double ms = (last - first) * 1000.0;
    // A time stamp too large for the counter (or infinite) gives no usable duration.
    if (!std::isfinite(ms) || ms >= 18446744073709551616.0)
        return 0;
    return static_cast<uint64_t>(ms);
}

void print_errors(const serial_summary *s, FILE *stream)
{
    if (s->error_count < 1)
        return;
    fprintf(stream, "\nErrors (%d):\n", s->error_count);
    for (int i = 0; i < s->error_count && i < SERIAL_MAX_ERRORS; i++)
        fprintf(stream, "  %s\n", s->error_lines[i]);
}

} // namespace

const char *boot_stage_name(uint32_t code)
{
    return code < STAGE_COUNT ? boot_stage_names[code] : "unknown";
}

boot_stage serial_classify_line(const char *line)
{
    keyword_bits found = {};
    keyword_table_scan(serial_rules_table(), line, strlen(line), &found);
    return serial_rules_stage(found);
}

namespace {

// Hands a line to the hook: raw[0, len) as read, and what the reader found in it.
void hand_line(const serial_line_hook *hook, const char *raw, size_t len, bool ends, const serial_line_seen &found)
{
    if (!hook)
        return;
    serial_line_seen line;
    line.classified = found.classified;   // the other fields of found are set only then
    line.text_len = found.classified ? found.text_len : 0;
    line.nul_cut = found.classified && found.nul_cut;
    line.cr = found.classified && found.cr;
    line.stage = found.classified ? found.stage : STAGE_UNKNOWN;
    line.repeat = found.classified && found.repeat;
    line.stamp_ms = found.classified ? found.stamp_ms : -1;
    line.raw = raw;
    line.raw_len = len;
    line.line_len = len;
    line.ends = ends;
    hook->take(hook->context, line);
}

// The same for a line longer than the buffer, seen by its first bytes.
void hand_long_line(const serial_line_hook *hook, const long_line_state *l, size_t len, bool ends)
{
    if (!hook)
        return;
    serial_line_seen line = {};
    line.stamp_ms = -1;
    line.raw = l->hook_head;
    line.raw_len = l->hook_head_len;
    line.line_len = len;
    line.ends = ends;
    hook->take(hook->context, line);
}

void release_lines(const serial_line_hook *hook)
{
    if (hook->release)
        hook->release(hook->context);
}

// The reader, built twice: with a hook, and without one at the speed of no hook at all.
template <bool hooked>
int parse_stream(FILE *file, serial_summary *summary, const serial_line_hook *hook, const char *own_prompt)
{
    if (!file || !summary)
        return -1;
    memset(summary, 0, sizeof(*summary));
    serial_reader r = {summary, serial_rules_table(), -1.0, {}, false, nullptr,
                       own_prompt && own_prompt[0] ? own_prompt : nullptr, false, {REPORT_NONE, 0}};
    // One spare byte behind the buffer: a line or piece that fills it still gets its terminator.
    char *buf = static_cast<char *>(malloc(SERIAL_LINE_BUFFER + 1));
    r.long_line = static_cast<long_line_state *>(calloc(1, sizeof(long_line_state)));
    if (!buf || !r.long_line) {
        free(buf);
        free(r.long_line);
        errno = ENOMEM;
        return -1;
    }
    const size_t overlap = r.keywords->longest - 1;
    // A run of lines too short for anything, handed over in one call (hook->take_plain).
    const bool plain_runs = hooked && hook->take_plain;
    size_t run_start = 0, run_end = 0, run_lines = 0;
    auto flush_run = [&]() {
        if (run_lines > 0)
            hook->take_plain(hook->context, buf + run_start, run_end - run_start, run_lines);
        run_lines = 0;
    };
    size_t have = 0;   // bytes in buf
    size_t seen = 0;   // of those, bytes of a long line already scanned as part of its last piece
    size_t long_line_length = 0;   // bytes of the long line before buf[seen]
    int rc = 0;
    for (;;) {
        size_t got = fread(buf + have, 1, SERIAL_LINE_BUFFER - have, file);
        if (got == 0 && ferror(file)) {
            rc = -1;
            break;
        }
        have += got;
        size_t pos = 0;
        const byte_classes &classes = short_line_classes();
        for (;;) {
            if (!r.long_line->active) {
                // Most lines of some logs are a few bytes: one pass over their bytes finds the line
                // feed and tells which searches the line needs.
                size_t near = have - pos < BYTE_SEARCH_NEAR ? have - pos : BYTE_SEARCH_NEAR;
                const unsigned char *p = reinterpret_cast<const unsigned char *>(buf + pos);
                unsigned seen = 0;
                size_t i = 0;
                for (; i < near; i++) {
                    unsigned c = classes.of[p[i]];
                    if (c & BYTE_LF)
                        break;
                    seen |= c;
                }
                if (i < near) {
                    size_t len = i > 0 && p[i - 1] == '\r' ? i - 1 : i;
                    serial_line_seen found;   // only what the hook reads is set
                    found.classified = false;
                    if (len >= KEYWORD_MIN_LEN || (len > 0 && (seen & BYTE_SIGN))) {
                        record_short_line(&r, buf + pos, i, seen, &found);
                    } else if (len > 0) {
                        // Too short for a keyword, a time stamp or a resolution: a line of no stage.
                        summary->total_lines++;
                        summary->stage_lines[STAGE_UNKNOWN]++;
                        if (!hooked || (plain_runs && !(seen & BYTE_NUL))) {
                            // Such lines often follow one another: they are counted together, and
                            // handed over with it in one call.
                            size_t next = pos + i + 1;
                            size_t more = plain_lines(classes, buf + next, have - next, &next);
                            summary->total_lines += more;
                            summary->stage_lines[STAGE_UNKNOWN] += more;
                            if (hooked) {
                                if (run_lines == 0)
                                    run_start = pos;
                                run_lines += 1 + more;
                                run_end = next;
                            }
                            pos = next;
                            continue;
                        }
                    }
                    if (hooked) {
                        flush_run();
                        hand_line(hook, buf + pos, i, true, found);
                    }
                    pos += i + 1;
                    continue;
                }
            }
            // No line feed among the first bytes (they were looked at when the pass above ran).
            size_t looked = r.long_line->active ? 0 : (have - pos < BYTE_SEARCH_NEAR ? have - pos : BYTE_SEARCH_NEAR);
            char *lf = looked < have - pos ? static_cast<char *>(memchr(buf + pos + looked, '\n', have - pos - looked))
                                           : nullptr;
            if (!lf)
                break;
            size_t end = static_cast<size_t>(lf - buf);
            if (r.long_line->active) {
                long_line_end(&r, buf, seen, end);
                if (hooked) {
                    flush_run();
                    hand_long_line(hook, r.long_line, long_line_length + (end - seen), true);
                }
            } else {
                serial_line_seen found;
                found.classified = false;
                record_line(&r, buf + pos, end - pos, &found);
                if (hooked) {
                    flush_run();
                    hand_line(hook, buf + pos, end - pos, true, found);
                }
            }
            seen = 0;
            pos = end + 1;
        }
        if (got == 0) {
            // A last line without a line feed counts like any other.
            if (r.long_line->active) {
                long_line_end(&r, buf, seen, have);
                if (hooked) {
                    flush_run();
                    hand_long_line(hook, r.long_line, long_line_length + (have - seen), false);
                }
            } else if (have > pos) {
                serial_line_seen found;
                found.classified = false;
                record_line(&r, buf + pos, have - pos, &found);
                if (hooked) {
                    flush_run();
                    hand_line(hook, buf + pos, have - pos, false, found);
                }
            }
            if (hooked) {
                flush_run();
                release_lines(hook);
            }
            break;
        }
        if (hooked) {
            flush_run();
            release_lines(hook);
        }
        if (pos > 0) {
            memmove(buf, buf + pos, have - pos);
            have -= pos;
        }
        if (have == SERIAL_LINE_BUFFER) {
            if (!r.long_line->active)
                long_line_length = 0;
            long_line_length += have - seen;
            long_line_piece(&r, buf, seen, have);
            memmove(buf, buf + have - overlap, overlap);
            have = seen = overlap;
        }
    }
    int saved = errno;
    free(r.long_line);
    free(buf);
    summary->boot_duration_ms = r.stamp_seen ? duration_ms(r.first_ts, serial_stamp_seconds(r.last_stamp)) : 0;
    errno = saved;
    return rc;
}

} // namespace

int serial_parse_stream(FILE *file, serial_summary *summary)
{
    return parse_stream<false>(file, summary, nullptr, nullptr);
}

int serial_parse_stream_with(FILE *file, serial_summary *summary, const serial_line_hook *hook,
                             const char *own_prompt)
{
    return hook ? parse_stream<true>(file, summary, hook, own_prompt)
                : parse_stream<false>(file, summary, nullptr, own_prompt);
}

int serial_parse_file(const char *path, serial_summary *summary)
{
    if (!path || !summary)
        return -1;
    FILE *file = fopen(path, "r");
    if (!file)
        return -1;
    int rc = serial_parse_stream(file, summary);
    fclose(file);
    return rc;
}

void serial_free_summary(serial_summary *summary)
{
    if (!summary)
        return;
    serial_line *l = summary->lines;
    while (l) {
        serial_line *next = l->next;
        free(l);
        l = next;
    }
    summary->lines = nullptr;
    summary->total_lines = 0;
}

void serial_print_text(const serial_summary *s, FILE *stream)
{
    fprintf(stream, "=== Serial Console Summary ===\n");
    fprintf(stream, "Total lines:      %zu\n", s->total_lines);
    fprintf(stream, "Final boot stage: %s\n", boot_stage_name(s->final_stage));
    if (s->boot_duration_ms != 0)
        fprintf(stream, "Boot duration:    %lu ms\n", static_cast<unsigned long>(s->boot_duration_ms));
    fprintf(stream, "\nLines per stage:\n");
    for (int code = 0; code < STAGE_COUNT; code++)
        if (s->stage_lines[code] != 0)
            fprintf(stream, "  %-20s %zu\n", boot_stage_names[code], s->stage_lines[code]);
    print_errors(s, stream);
}

void serial_print_stages(const serial_summary *s, FILE *stream)
{
    fprintf(stream, "=== Boot Stages ===\n\n");
    fprintf(stream, "Final stage: %s\n\n", boot_stage_name(s->final_stage));
    fprintf(stream, "Lines per stage:\n");
    for (int code = 0; code < STAGE_COUNT; code++)
        fprintf(stream, "  %-20s %5zu%s\n", boot_stage_names[code], s->stage_lines[code],
                s->stage_lines[code] != 0 ? "  <--" : "");
    if (s->boot_duration_ms != 0)
        fprintf(stream, "\nBoot duration: %lu ms (%.2f s)\n", static_cast<unsigned long>(s->boot_duration_ms),
                static_cast<double>(s->boot_duration_ms) / 1000.0);
    print_errors(s, stream);
}
