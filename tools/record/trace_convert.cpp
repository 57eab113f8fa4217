/*
 * Turns log text into binary records through two buffers. Input pieces are cut at line feeds: a
 * line that lies whole in one piece is parsed in place, while a split one is first joined in the
 * line buffer. A line either becomes an event record in the output buffer, after a mapping record
 * when its name is new, or goes to the text stream. The output buffer is written out when it might
 * not hold another record, on flush and on close. A converter must be opened before it is fed, and
 * closed to write the rest and free its buffers.
 */
#include "trace_convert.h"

#include "simple_trace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Fixed IDs for the events boot-analyzer knows by number, so a trace file keeps its meaning even
// for a reader that ignores mapping records; the three disk writes follow them. Any other name
// gets the next free ID.
const char *const extra_fixed_ids[] = {"blk_co_pwritev", "virtio_blk_handle_write", "ide_sector_write"};
// The 3 is the length of extra_fixed_ids and must change with it. Names without a fixed ID are
// numbered from this count upward, so the two ranges never overlap.
const uint64_t fixed_id_count = simple_trace_known_name_count + 3;

const char *fixed_id_name(uint64_t id)
{
    return id < simple_trace_known_name_count ? simple_trace_known_names[id]
                                              : extra_fixed_ids[id - simple_trace_known_name_count];
}

// Character classes of the line parser. Every line handed to it is followed by a byte of class 0
// (its line feed, or one put behind a line kept from an earlier piece), so the scanning loops
// stop there without comparing against the end.
enum { C_DIGIT = 1, C_NAME = 2 };

// Filled during static initialisation. A digit has both bits, so its class is 3; a letter or
// underscore has 2; everything else, including bytes from 128 up, has 0.
struct char_tables {
    unsigned char cls[256];
    char_tables()
    {
        for (int c = 0; c < 256; c++) {
            bool digit = c >= '0' && c <= '9';
            bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            bool name = digit || alpha || c == '_';
            cls[c] = static_cast<unsigned char>((digit ? C_DIGIT : 0) | (name ? C_NAME : 0));
        }
    }
};
const char_tables tables;

inline bool is_digit(unsigned char c) { return tables.cls[c] & C_DIGIT; }

// The trace file is little-endian.
inline unsigned char *put_u64(unsigned char *p, uint64_t v)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // memcpy because p can be unaligned: mapping records end in names of varying length.
    memcpy(p, &v, 8);
#else
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
#endif
    return p + 8;
}
inline unsigned char *put_u32(unsigned char *p, uint32_t v)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    memcpy(p, &v, 4);
#else
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
#endif
    return p + 4;
}

// Largest record: a mapping record with its name; an event record is type, ID, time stamp,
// length and process id.
const size_t max_record = 8 + 8 + 4 + TRACE_CONVERT_NAME_SIZE;

// Empties the output buffer into the file. A failure is sticky: later records are dropped, but
// out_len is still reset so that conversion can go on within the buffer, and later calls return
// -1.
int write_out(trace_converter *conv)
{
    if (conv->out_len == 0)
        return conv->failed ? -1 : 0;
    if (!conv->failed && fwrite(conv->out_buf, 1, conv->out_len, conv->out) != conv->out_len)
        conv->failed = true;
    conv->out_len = 0;
    return conv->failed ? -1 : 0;
}

// Returns room for one record of up to max_record (84) bytes; the caller adds what it used to
// out_len. The pointer is good only until the next reserve, which may empty the buffer and start
// again at its beginning.
unsigned char *reserve(trace_converter *conv)
{
    if (conv->out_len + max_record > TRACE_CONVERT_OUT_SIZE)
        write_out(conv);
    return conv->out_buf + conv->out_len;
}

// The slot of an event name, mapped (and its mapping record written) the first time it is seen;
// null when the table is full.
trace_name_slot *lookup_name(trace_converter *conv, const char *name, size_t len, uint32_t h)
{
    // Linear probing from the hash. Slots are never freed, so the first unused one proves that the
    // name is new. A full table still finds the names it holds.
    for (uint32_t i = 0; i < TRACE_CONVERT_SLOTS; i++) {
        trace_name_slot *s = &conv->slots[(h + i) % TRACE_CONVERT_SLOTS];
        if (!s->used) {
            s->used = true;
            s->hash = h;
            s->len = static_cast<uint32_t>(len);
            memcpy(s->name, name, len);
            s->name[len] = '\0';
            s->id = conv->next_id;
            for (uint64_t k = 0; k < fixed_id_count; k++) {
                if (strcmp(fixed_id_name(k), s->name) == 0) {
                    s->id = k;
                    break;
                }
            }
            // Fixed IDs lie below next_id, so equality means that no fixed name matched and the
            // number is now taken.
            if (s->id == conv->next_id)
                conv->next_id++;
            unsigned char *p = reserve(conv);
            p = put_u64(p, SIMPLE_TRACE_RECORD_MAPPING);
            p = put_u64(p, s->id);
            p = put_u32(p, s->len);
            memcpy(p, s->name, len);
            conv->out_len += 8 + 8 + 4 + len;
            return s;
        }
        if (s->hash == h && s->len == len && memcmp(s->name, name, len) == 0)
            return s;
    }
    return nullptr;
}

// end_of_line is false for a part of a line whose rest follows, so the parts of a long line join
// up unbroken.
void pass_text(trace_converter *conv, const char *line, size_t len, bool end_of_line)
{
    if (conv->text) {
        fwrite(line, 1, len, conv->text);
        if (end_of_line)
            fputc('\n', conv->text);
    }
}

// Reads "digits" at p; false when there is none. Values wrap instead of overflowing.
inline bool parse_decimal(const unsigned char *&p, uint64_t *value)
{
    if (!is_digit(*p))
        return false;
    uint64_t v = 0;
    while (is_digit(*p))
        v = v * 10 + static_cast<uint64_t>(*p++ - '0');
    *value = v;
    return true;
}

// Converts one complete line (without its line end, followed by a byte of class 0); false when
// it is no trace line. The arguments stay behind: the text of the log backend does not tell their
// types, and nothing reads them.
bool convert_line(trace_converter *conv, const char *text, size_t len)
{
    if (len > TRACE_CONVERT_LINE_LIMIT)
        return false;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *end = p + len;
    if (end > p && end[-1] == '\r')
        end--;   // '\r' is of class 0 as well
    uint64_t tid, seconds;
    size_t plen = conv->prefix_len;
    // The cached prefix ends in its dot, so a match covers both numbers completely: "7@12." cannot
    // match "7@123.".
    if (plen > 0 && plen < len && memcmp(p, conv->prefix, plen) == 0) {
        tid = conv->prefix_tid;
        seconds = conv->prefix_seconds;
        p += plen;
    } else {
        if (!parse_decimal(p, &tid) || *p++ != '@' || p > end)
            return false;
        if (!parse_decimal(p, &seconds) || *p++ != '.' || p > end)
            return false;
        plen = static_cast<size_t>(p - reinterpret_cast<const unsigned char *>(text));
        if (plen <= sizeof(conv->prefix)) {
            memcpy(conv->prefix, text, plen);
            conv->prefix_len = plen;
            conv->prefix_tid = tid;
            conv->prefix_seconds = seconds;
        }
    }
    uint64_t fraction = 0;
    int digits = 0;
    if (!is_digit(*p))
        return false;
    // Scales the fraction to nine digits: further digits are dropped, missing ones filled with
    // zeros below. For "12.000345" this loop gives 345 from 6 digits, the padding makes it 345000,
    // and the time stamp becomes 12000345000 ns.
    while (is_digit(*p)) {
        if (digits < 9) {
            fraction = fraction * 10 + static_cast<uint64_t>(*p - '0');
            digits++;
        }
        p++;
    }
    for (; digits < 9; digits++)
        fraction *= 10;
    if (p >= end || *p++ != ':')
        return false;
    const unsigned char *name = p;
    uint32_t h = 2166136261u;
    while (tables.cls[*p] & C_NAME)
        h = (h ^ *p++) * 16777619u;
    size_t name_len = static_cast<size_t>(p - name);
    // The name may run to the end of the line; otherwise a space has to follow, so "abc-d" is
    // refused. The length must leave room for the terminator in the slot.
    if (p > end || name_len == 0 || name_len >= TRACE_CONVERT_NAME_SIZE || (p < end && *p != ' '))
        return false;
    trace_name_slot *slot = conv->last_slot;
    if (!slot || slot->hash != h || slot->len != name_len || memcmp(slot->name, name, name_len) != 0) {
        slot = lookup_name(conv, reinterpret_cast<const char *>(name), name_len, h);
        conv->last_slot = slot;
    }
    if (!slot)
        return false;

    // Reserved only after the lookup, which may append the mapping record that has to precede this
    // event and may empty the buffer.
    unsigned char *rec = reserve(conv);
    unsigned char *q = rec;
    q = put_u64(q, SIMPLE_TRACE_RECORD_EVENT);
    q = put_u64(q, slot->id);
    q = put_u64(q, seconds * 1000000000ull + fraction);
    q = put_u32(q, SIMPLE_TRACE_EVENT_FIXED_BYTES);
    q = put_u32(q, static_cast<uint32_t>(tid));
    conv->out_len += static_cast<size_t>(q - rec);
    conv->events++;
    return true;
}

void handle_line(trace_converter *conv, const char *line, size_t len)
{
    if (!convert_line(conv, line, len)) {
        conv->text_lines++;
        pass_text(conv, line, len, true);
    }
}

} // namespace

int trace_convert_open(trace_converter *conv, const char *path, FILE *text)
{
    // Gives the zero lengths and null pointers the other functions start from. A converter still
    // open must be closed first, as its pointers are lost here.
    memset(conv, 0, sizeof(*conv));
    conv->text = text;
    conv->next_id = fixed_id_count;
    conv->out_buf = static_cast<unsigned char *>(malloc(TRACE_CONVERT_OUT_SIZE));
    conv->line = static_cast<char *>(malloc(TRACE_CONVERT_LINE_LIMIT + 1));
    conv->slots = static_cast<trace_name_slot *>(calloc(TRACE_CONVERT_SLOTS, sizeof(trace_name_slot)));
    if (!conv->out_buf || !conv->line || !conv->slots) {
        free(conv->out_buf);
        free(conv->line);
        free(conv->slots);
        memset(conv, 0, sizeof(*conv));
        errno = ENOMEM;
        return -1;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    conv->out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!conv->out) {
        int saved = errno;
        if (fd >= 0)
            close(fd);
        free(conv->out_buf);
        free(conv->line);
        free(conv->slots);
        memset(conv, 0, sizeof(*conv));
        errno = saved;
        return -1;
    }
    // out_buf already collects the records, so stdio need not buffer them again, and a failed
    // write shows up in fwrite's result.
    setvbuf(conv->out, nullptr, _IONBF, 0);
    unsigned char *p = conv->out_buf;
    p = put_u64(p, SIMPLE_TRACE_HEADER_EVENT_ID);
    p = put_u64(p, SIMPLE_TRACE_MAGIC);
    put_u64(p, SIMPLE_TRACE_LOG_VERSION);
    conv->out_len = SIMPLE_TRACE_HEADER_BYTES;
    return 0;
}

void trace_convert_feed(trace_converter *conv, const char *data, size_t len)
{
    const char *p = data;
    const char *end = data + len;
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        size_t piece = static_cast<size_t>((nl ? nl : end) - p);
        if (conv->line_overlong) {
            pass_text(conv, p, piece, nl != nullptr);
            if (nl)
                conv->line_overlong = false;
        } else if (conv->line_len == 0 && nl) {
            // The line feed in the input itself serves as the class 0 byte, so no copy is needed.
            handle_line(conv, p, piece);
        } else if (conv->line_len + piece > TRACE_CONVERT_LINE_LIMIT) {
            // With 65000 bytes kept and 1000 more arriving, 66000 exceeds the limit of 65536: both
            // parts go out as text, counted as one line, and the rest is copied through up to the
            // next line feed.
            conv->text_lines++;
            pass_text(conv, conv->line, conv->line_len, false);
            pass_text(conv, p, piece, nl != nullptr);
            conv->line_len = 0;
            conv->line_overlong = nl == nullptr;
        } else {
            memcpy(conv->line + conv->line_len, p, piece);
            conv->line_len += piece;
            if (nl) {
                // At most 65536 bytes are held, and the buffer has one byte more for this
                // terminator.
                conv->line[conv->line_len] = '\n';
                handle_line(conv, conv->line, conv->line_len);
                conv->line_len = 0;
            }
        }
        p = nl ? nl + 1 : end;
    }
}

int trace_convert_flush(trace_converter *conv)
{
    int rc = write_out(conv);
    if (conv->text)
        fflush(conv->text);
    return rc;
}

int trace_convert_close(trace_converter *conv)
{
    // out is null after a failed open or an earlier close, so nothing is freed twice.
    if (!conv->out)
        return -1;
    if (conv->line_len > 0) {
        conv->line[conv->line_len] = '\n';
        handle_line(conv, conv->line, conv->line_len);
    }
    conv->line_len = 0;
    int rc = trace_convert_flush(conv);
    if (fclose(conv->out) != 0)
        rc = -1;
    free(conv->out_buf);
    free(conv->line);
    free(conv->slots);
    conv->out = nullptr;
    conv->out_buf = nullptr;
    conv->line = nullptr;
    conv->slots = nullptr;
    return rc;
}

int trace_convert_file(const char *log_path, const char *trace_path, FILE *text)
{
    // The log is opened first, so a missing log leaves an existing trace file untouched.
    int in = open(log_path, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        fprintf(stderr, "cannot open the trace log %s: %s\n", log_path, strerror(errno));
        return -1;
    }
    trace_converter conv;
    if (trace_convert_open(&conv, trace_path, text) != 0) {
        fprintf(stderr, "cannot create the trace file %s: %s\n", trace_path, strerror(errno));
        close(in);
        return -1;
    }
    static char buf[1 << 20];
    int rc = 0;
    for (;;) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            fprintf(stderr, "cannot read the trace log %s: %s\n", log_path, strerror(errno));
            // Records converted before the error are still handed to the close below, but the
            // result stays -1.
            rc = -1;
            break;
        }
        if (n == 0)
            break;
        trace_convert_feed(&conv, buf, static_cast<size_t>(n));
    }
    close(in);
    if (trace_convert_close(&conv) != 0) {
        fprintf(stderr, "cannot write the trace file %s\n", trace_path);
        rc = -1;
    }
    return rc;
}
