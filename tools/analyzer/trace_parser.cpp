#include "trace_parser.h"

#include "report.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

namespace {

const uint64_t TRACE_HEADER_EVENT_ID = 0xFFFFFFFFFFFFFFFFull;
const uint64_t TRACE_MAGIC = 0xF2B177CB0AA429B4ull;
const uint64_t TRACE_RECORD_MAPPING = 0;
const uint64_t TRACE_RECORD_EVENT = 1;
// Event ID, time stamp, record length and process ID: the part of an event record that the record
// length covers besides the argument bytes.
const uint32_t TRACE_EVENT_FIXED_BYTES = 24;
const uint32_t TRACE_MAX_MAPPED_NAME = 4096;
// Argument blocks up to this size are read in one piece; larger ones grow with the data actually
// present, so a record length near 4 GiB in a short file allocates no more than the file holds.
const size_t TRACE_ARGS_DIRECT_READ = 1u << 20;

const char *const known_event_names[] = {
    "serial_read", "serial_write", "ide_sector_read", "cd_read_sector", "cd_read_sector_sync",
    "blk_co_preadv", "virtio_blk_handle_read", "cpu_in", "cpu_out", "pci_cfg_read",
    "pci_cfg_write", "ide_ioport_read", "ide_ioport_write", "memory_region_ops_read",
    "memory_region_ops_write",
};

const char *const disk_read_names[] = {
    "ide_sector_read", "cd_read_sector", "cd_read_sector_sync", "blk_co_preadv",
    "virtio_blk_handle_read",
};
const char *const disk_write_names[] = {
    "blk_co_pwritev", "virtio_blk_handle_write", "ide_sector_write",
};

uint64_t le_u64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

uint32_t le_u32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool read_exact(FILE *file, void *buf, size_t len)
{
    return fread(buf, 1, len, file) == len;
}

// Moves forward by len bytes. Streams that cannot seek (pipes) are read and discarded instead;
// false when the stream ended or failed on the way.
bool skip_forward(FILE *file, uint64_t len)
{
    unsigned char scratch[4096];
    if (len > sizeof(scratch) && fseeko(file, static_cast<off_t>(len), SEEK_CUR) == 0)
        return true;
    while (len > 0) {
        size_t chunk = len < sizeof(scratch) ? static_cast<size_t>(len) : sizeof(scratch);
        if (!read_exact(file, scratch, chunk))
            return false;
        len -= chunk;
    }
    return true;
}

// Reads the argument bytes of one event into a new buffer; null on a short read or when memory
// runs out.
unsigned char *read_args(FILE *file, uint32_t len)
{
    if (len <= TRACE_ARGS_DIRECT_READ) {
        unsigned char *buf = static_cast<unsigned char *>(malloc(len));
        if (buf && !read_exact(file, buf, len)) {
            free(buf);
            buf = nullptr;
        }
        return buf;
    }
    size_t cap = TRACE_ARGS_DIRECT_READ;
    size_t have = 0;
    unsigned char *buf = static_cast<unsigned char *>(malloc(cap));
    while (buf) {
        size_t want = (len < cap ? len : cap) - have;
        if (!read_exact(file, buf + have, want))
            break;
        have += want;
        if (have == len)
            return buf;
        size_t next = cap * 2 < len ? cap * 2 : len;
        unsigned char *grown = static_cast<unsigned char *>(realloc(buf, next));
        if (!grown)
            break;
        buf = grown;
        cap = next;
    }
    free(buf);
    return nullptr;
}

bool name_in(const char *name, const char *const *list, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (strcmp(name, list[i]) == 0)
            return true;
    return false;
}

void classify_event(trace_summary *s, const char *name)
{
    if (name_in(name, disk_read_names, sizeof(disk_read_names) / sizeof(disk_read_names[0])))
        s->disk_reads++;
    else if (name_in(name, disk_write_names, sizeof(disk_write_names) / sizeof(disk_write_names[0])))
        s->disk_writes++;
    if (strcmp(name, "serial_write") == 0)
        s->serial_writes++;
}

// Event ID, time stamp, record length and process ID of one event record.
struct event_head {
    uint64_t id;
    uint64_t timestamp;
    uint32_t length;
    uint32_t pid;
};

bool read_event_head(FILE *file, event_head *h)
{
    unsigned char raw[TRACE_EVENT_FIXED_BYTES];
    if (!read_exact(file, raw, sizeof(raw)))
        return false;
    h->id = le_u64(raw);
    h->timestamp = le_u64(raw + 8);
    h->length = le_u32(raw + 16);
    h->pid = le_u32(raw + 20);
    return true;
}

void count_event(trace_summary *s, const event_head &h)
{
    s->total_events++;
    if (h.id < TRACE_ID_SLOTS)
        s->counts[h.id]++;
}

// Reads and stores events until the store is full; false when the reading is over.
bool read_stored_events(FILE *file, trace_summary *s)
{
    trace_event *tail = nullptr;
    while (s->event_count < TRACE_STORE_LIMIT) {
        uint64_t type;
        if (read_u64(file, &type) != 0)
            return false;
        if (type == TRACE_RECORD_MAPPING) {
            handle_mapping(file, s);
            continue;
        }
        if (type != TRACE_RECORD_EVENT)
            return false;
        event_head h;
        if (!read_event_head(file, &h))
            return false;
        uint32_t arg_len = h.length >= TRACE_EVENT_FIXED_BYTES ? h.length - TRACE_EVENT_FIXED_BYTES : 0;
        unsigned char *args = nullptr;
        if (arg_len != 0) {
            args = read_args(file, arg_len);
            if (!args)
                return false;
        }
        trace_event *ev = static_cast<trace_event *>(calloc(1, sizeof(trace_event)));
        if (!ev) {
            free(args);
            return false;
        }
        ev->event_id = h.id;
        ev->timestamp_ns = h.timestamp;
        ev->pid = h.pid;
        ev->arg_len = arg_len;
        ev->args = args;
        if (h.id < TRACE_ID_SLOTS && s->names[h.id][0] != '\0')
            snprintf(ev->name, sizeof(ev->name), "%s", s->names[h.id]);
        else
            snprintf(ev->name, sizeof(ev->name), "event_%lu", static_cast<unsigned long>(h.id));

        count_event(s, h);
        if (s->first_timestamp_ns == 0 || h.timestamp < s->first_timestamp_ns)
            s->first_timestamp_ns = h.timestamp;
        if (h.timestamp > s->last_timestamp_ns)
            s->last_timestamp_ns = h.timestamp;
        classify_event(s, ev->name);

        if (tail)
            tail->next = ev;
        else
            s->events = ev;
        tail = ev;
        s->event_count++;
    }
    return true;
}

// Past the store limit every record but a mapping is an event that is only counted.
void read_counted_events(FILE *file, trace_summary *s)
{
    for (;;) {
        uint64_t type;
        if (read_u64(file, &type) != 0)
            return;
        if (type == TRACE_RECORD_MAPPING) {
            handle_mapping(file, s);
            continue;
        }
        event_head h;
        if (!read_event_head(file, &h))
            return;
        count_event(s, h);
        if (h.timestamp > s->last_timestamp_ns)
            s->last_timestamp_ns = h.timestamp;
        if (h.length > TRACE_EVENT_FIXED_BYTES && !skip_forward(file, h.length - TRACE_EVENT_FIXED_BYTES))
            return;
    }
}

const char *listed_name(const trace_summary *s, int id, const char *unknown)
{
    return s->names[id][0] != '\0' ? s->names[id] : unknown;
}

} // namespace

int read_u64(FILE *file, uint64_t *out)
{
    unsigned char raw[8];
    if (!read_exact(file, raw, sizeof(raw)))
        return -1;
    *out = le_u64(raw);
    return 0;
}

int handle_mapping(FILE *file, trace_summary *summary)
{
    unsigned char raw[12];
    if (!read_exact(file, raw, sizeof(raw)))
        return 0;
    uint64_t id = le_u64(raw);
    uint32_t len = le_u32(raw + 8);
    if (len == 0)
        return 0;
    if (len > TRACE_MAX_MAPPED_NAME) {
        skip_forward(file, len);
        return 0;
    }
    char name[TRACE_NAME_SIZE];
    size_t keep = len < TRACE_NAME_SIZE - 1 ? len : TRACE_NAME_SIZE - 1;
    if (!read_exact(file, name, keep))
        return 0;
    name[keep] = '\0';
    if (id < TRACE_ID_SLOTS)
        memcpy(summary->names[id], name, keep + 1);
    if (len > keep)
        skip_forward(file, len - keep);
    return 0;
}

int trace_parse_stream(FILE *file, trace_summary *summary)
{
    if (!file || !summary)
        return -1;
    memset(summary, 0, sizeof(*summary));
    for (size_t id = 0; id < sizeof(known_event_names) / sizeof(known_event_names[0]); id++)
        snprintf(summary->names[id], TRACE_NAME_SIZE, "%s", known_event_names[id]);

    uint64_t header_id, magic, version;
    if (read_u64(file, &header_id) != 0 || read_u64(file, &magic) != 0 || read_u64(file, &version) != 0)
        return -1;
    if (header_id != TRACE_HEADER_EVENT_ID || magic != TRACE_MAGIC)
        return -1;
    if (read_stored_events(file, summary))
        read_counted_events(file, summary);
    return 0;
}

int trace_parse_file(const char *path, trace_summary *summary)
{
    if (!path || !summary)
        return -1;
    FILE *file = fopen(path, "rb");
    if (!file)
        return -1;
    // A large buffer keeps the many small record reads of a long boot out of the kernel.
    setvbuf(file, nullptr, _IOFBF, 1u << 20);
    int rc = trace_parse_stream(file, summary);
    fclose(file);
    return rc;
}

void trace_free_summary(trace_summary *summary)
{
    if (!summary)
        return;
    trace_event *ev = summary->events;
    while (ev) {
        trace_event *next = ev->next;
        free(ev->args);
        free(ev);
        ev = next;
    }
    summary->events = nullptr;
    summary->event_count = 0;
}

void trace_print_text(const trace_summary *s, FILE *stream)
{
    fprintf(stream, "=== Trace Summary ===\n");
    fprintf(stream, "Total events:     %lu\n", s->total_events);
    fprintf(stream, "Events in list:   %zu\n", s->event_count);
    fprintf(stream, "First timestamp:  %lu ns\n", s->first_timestamp_ns);
    fprintf(stream, "Last timestamp:   %lu ns\n", s->last_timestamp_ns);
    if (s->first_timestamp_ns < s->last_timestamp_ns)
        fprintf(stream, "Duration:         %.3f ms\n",
                static_cast<double>(s->last_timestamp_ns - s->first_timestamp_ns) / 1000000.0);
    fprintf(stream, "\nI/O Counts:\n");
    fprintf(stream, "  Disk reads:     %lu\n", s->disk_reads);
    fprintf(stream, "  Disk writes:    %lu\n", s->disk_writes);
    fprintf(stream, "  Serial writes:  %lu\n", s->serial_writes);
    fprintf(stream, "\n--- Events by ID ---\n");
    for (int id = 0; id < TRACE_ID_SLOTS; id++)
        if (s->counts[id] > 0)
            fprintf(stream, "  [%3d] %-40s %lu\n", id, listed_name(s, id, "(unknown)"), s->counts[id]);
}

void trace_print_json(const trace_summary *s, FILE *stream)
{
    fprintf(stream, "{\n");
    fprintf(stream, "  \"total_events\": %lu,\n", s->total_events);
    fprintf(stream, "  \"event_count\": %zu,\n", s->event_count);
    fprintf(stream, "  \"first_timestamp_ns\": %lu,\n", s->first_timestamp_ns);
    fprintf(stream, "  \"last_timestamp_ns\": %lu,\n", s->last_timestamp_ns);
    fprintf(stream, "  \"disk_reads\": %lu,\n", s->disk_reads);
    fprintf(stream, "  \"disk_writes\": %lu,\n", s->disk_writes);
    fprintf(stream, "  \"serial_writes\": %lu,\n", s->serial_writes);
    fprintf(stream, "  \"events\": [");
    bool any = false;
    for (int id = 0; id < TRACE_ID_SLOTS; id++) {
        if (s->counts[id] == 0)
            continue;
        // Names come from the file's mapping records and may hold quotes or control bytes.
        fprintf(stream, "%s\n    {\"id\": %d, \"name\": ", any ? "," : "", id);
        json_escape(stream, listed_name(s, id, "unknown"));
        fprintf(stream, ", \"count\": %lu}", s->counts[id]);
        any = true;
    }
    fprintf(stream, any ? "\n  ]\n" : "]\n");
    fprintf(stream, "}\n");
}

void trace_print_csv(const trace_summary *s, FILE *stream)
{
    fprintf(stream, "event_id,event_name,count\n");
    for (int id = 0; id < TRACE_ID_SLOTS; id++)
        if (s->counts[id] > 0)
            fprintf(stream, "%d,%s,%lu\n", id, listed_name(s, id, "unknown"), s->counts[id]);
}
