#include "trace_convert.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

const uint64_t header_event_id = 0xFFFFFFFFFFFFFFFFull;
const uint64_t header_magic = 0xF2B177CB0AA429B4ull;
const uint64_t log_version = 4;
const uint64_t record_mapping = 0;
const uint64_t record_event = 1;

// Fixed IDs for the events boot-analyzer knows by number, so a trace file keeps its meaning even
// for a reader that ignores mapping records. Any other name gets the next free ID.
const char *const fixed_ids[] = {
    "serial_read", "serial_write", "ide_sector_read", "cd_read_sector", "cd_read_sector_sync",
    "blk_co_preadv", "virtio_blk_handle_read", "cpu_in", "cpu_out", "pci_cfg_read",
    "pci_cfg_write", "ide_ioport_read", "ide_ioport_write", "memory_region_ops_read",
    "memory_region_ops_write", "blk_co_pwritev", "virtio_blk_handle_write", "ide_sector_write",
};
const uint64_t fixed_id_count = sizeof(fixed_ids) / sizeof(fixed_ids[0]);

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_name_char(unsigned char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
inline int hex_value(unsigned char c)
{
    if (is_digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

inline unsigned char *put_u64(unsigned char *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    return p + 8;
}
inline unsigned char *put_u32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    return p + 4;
}

uint32_t name_hash(const char *name, size_t len)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < len; i++)
        h = (h ^ static_cast<unsigned char>(name[i])) * 16777619u;
    return h;
}

// Largest record: type, ID, time stamp, length, process id and the argument words; a mapping
// record is smaller.
const size_t max_record = 8 + 8 + 8 + 4 + 4 + 8 * TRACE_CONVERT_MAX_ARGS;

int write_out(trace_converter *conv)
{
    if (conv->out_len == 0)
        return conv->failed ? -1 : 0;
    if (!conv->failed && fwrite(conv->out_buf, 1, conv->out_len, conv->out) != conv->out_len)
        conv->failed = true;
    conv->out_len = 0;
    return conv->failed ? -1 : 0;
}

unsigned char *reserve(trace_converter *conv)
{
    if (conv->out_len + max_record + TRACE_CONVERT_NAME_SIZE > TRACE_CONVERT_OUT_SIZE)
        write_out(conv);
    return conv->out_buf + conv->out_len;
}

// The slot of an event name, mapped (and its mapping record written) the first time it is seen;
// null when the table is full.
trace_name_slot *lookup_name(trace_converter *conv, const char *name, size_t len)
{
    uint32_t h = name_hash(name, len);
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
                if (strcmp(fixed_ids[k], s->name) == 0) {
                    s->id = k;
                    break;
                }
            }
            if (s->id == conv->next_id)
                conv->next_id++;
            unsigned char *p = reserve(conv);
            p = put_u64(p, record_mapping);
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

void pass_text(trace_converter *conv, const char *line, size_t len, bool end_of_line)
{
    if (conv->text) {
        fwrite(line, 1, len, conv->text);
        if (end_of_line)
            fputc('\n', conv->text);
    }
}

// Reads "digits" at p; false when there is none. Values wrap instead of overflowing.
inline bool parse_decimal(const char *&p, const char *end, uint64_t *value)
{
    if (p >= end || !is_digit(*p))
        return false;
    uint64_t v = 0;
    while (p < end && is_digit(*p))
        v = v * 10 + static_cast<uint64_t>(*p++ - '0');
    *value = v;
    return true;
}

// Converts one complete line (without its line end); false when it is no trace line.
bool convert_line(trace_converter *conv, const char *line, size_t len)
{
    const char *p = line;
    const char *end = line + len;
    if (end > p && end[-1] == '\r')
        end--;
    uint64_t tid, seconds;
    if (!parse_decimal(p, end, &tid) || p >= end || *p++ != '@')
        return false;
    if (!parse_decimal(p, end, &seconds) || p >= end || *p++ != '.')
        return false;
    uint64_t fraction = 0;
    int digits = 0;
    if (p >= end || !is_digit(*p))
        return false;
    while (p < end && is_digit(*p)) {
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
    const char *name = p;
    while (p < end && is_name_char(*p))
        p++;
    size_t name_len = static_cast<size_t>(p - name);
    if (name_len == 0 || name_len >= TRACE_CONVERT_NAME_SIZE || (p < end && *p != ' '))
        return false;
    trace_name_slot *slot = lookup_name(conv, name, name_len);
    if (!slot)
        return false;

    unsigned char *rec = reserve(conv);
    unsigned char *arg = rec + 32;
    int nargs = 0;
    while (p < end && nargs < TRACE_CONVERT_MAX_ARGS) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!is_digit(c)) {
            // A number starts a word: "addr 0x3f8", "sector 64"; digits inside words such as
            // "ide0" or "0:1.2" belong to that word.
            if (is_name_char(c) || c == '.' || c == ':') {
                while (p < end && (is_name_char(*p) || *p == '.' || *p == ':'))
                    p++;
            } else {
                p++;
            }
            continue;
        }
        bool negative = p > name && p[-1] == '-';
        uint64_t v = 0;
        if (c == '0' && p + 2 <= end && (p[1] == 'x' || p[1] == 'X') && p + 2 < end &&
            hex_value(static_cast<unsigned char>(p[2])) >= 0) {
            p += 2;
            int h;
            while (p < end && (h = hex_value(static_cast<unsigned char>(*p))) >= 0) {
                v = (v << 4) | static_cast<uint64_t>(h);
                p++;
            }
        } else {
            parse_decimal(p, end, &v);
        }
        if (p < end && (is_name_char(*p) || *p == '.' || *p == ':')) {
            // Not a number of its own ("12ab", "1.5", "00:01.0"): skip the rest of the word.
            while (p < end && (is_name_char(*p) || *p == '.' || *p == ':'))
                p++;
            continue;
        }
        arg = put_u64(arg, negative ? ~v + 1 : v);
        nargs++;
    }
    unsigned char *q = rec;
    q = put_u64(q, record_event);
    q = put_u64(q, slot->id);
    q = put_u64(q, seconds * 1000000000ull + fraction);
    q = put_u32(q, static_cast<uint32_t>(24 + 8 * nargs));
    put_u32(q, static_cast<uint32_t>(tid));
    conv->out_len += static_cast<size_t>(arg - rec);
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
    memset(conv, 0, sizeof(*conv));
    conv->text = text;
    conv->next_id = fixed_id_count;
    conv->out_buf = static_cast<unsigned char *>(malloc(TRACE_CONVERT_OUT_SIZE));
    conv->line = static_cast<char *>(malloc(TRACE_CONVERT_LINE_LIMIT));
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
    setvbuf(conv->out, nullptr, _IONBF, 0);
    unsigned char *p = conv->out_buf;
    p = put_u64(p, header_event_id);
    p = put_u64(p, header_magic);
    put_u64(p, log_version);
    conv->out_len = 24;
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
            handle_line(conv, p, piece);
        } else if (conv->line_len + piece > TRACE_CONVERT_LINE_LIMIT) {
            conv->text_lines++;
            pass_text(conv, conv->line, conv->line_len, false);
            pass_text(conv, p, piece, nl != nullptr);
            conv->line_len = 0;
            conv->line_overlong = nl == nullptr;
        } else {
            memcpy(conv->line + conv->line_len, p, piece);
            conv->line_len += piece;
            if (nl) {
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
    if (!conv->out)
        return -1;
    if (conv->line_len > 0)
        handle_line(conv, conv->line, conv->line_len);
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
