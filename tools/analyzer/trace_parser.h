#pragma once
// Reader of QEMU's simple-trace log (log format version 4) and the three views of its summary.
#include <cstddef>
#include <cstdint>
#include <cstdio>

static_assert(sizeof(unsigned long) == 8, "the trace counters are printed with %lu");

enum { TRACE_ID_SLOTS = 256, TRACE_NAME_SIZE = 64, TRACE_STORE_LIMIT = 1000000 };

// One stored event record, in file order.
struct trace_event {
    uint64_t event_id;
    uint64_t timestamp_ns;
    uint32_t pid;
    uint32_t arg_len;
    unsigned char *args;          // arg_len bytes, or null when arg_len is 0
    char name[TRACE_NAME_SIZE];   // resolved when the event was read
    trace_event *next;
};

// Storage of the stored events and their argument bytes, taken in large pieces: one allocation
// per event would cost more than reading it.
struct trace_block {
    trace_block *next;
    size_t size;    // bytes of data
    size_t used;
    alignas(8) unsigned char data[1];
};

struct trace_summary {
    uint64_t total_events;
    uint64_t counts[TRACE_ID_SLOTS];
    char names[TRACE_ID_SLOTS][TRACE_NAME_SIZE];
    uint64_t first_timestamp_ns;
    uint64_t last_timestamp_ns;
    uint64_t disk_reads;
    uint64_t disk_writes;
    uint64_t serial_writes;
    trace_event *events;
    size_t event_count;
    trace_block *blocks;          // owns the events and their argument bytes
    int read_error;               // errno of the read or allocation that made parsing fail, or 0
};

// 0 on success, -1 for a null argument, an unopenable file, a bad header, a read error or memory
// running out while the events are stored (errno tells why). A file that ends inside a record
// is read up to that record.
int trace_parse_file(const char *path, trace_summary *summary);
// The same over an already opened stream (the caller closes it).
int trace_parse_stream(FILE *file, trace_summary *summary);
void trace_free_summary(trace_summary *summary);

// The trace file as the reader takes it: the stream and the bytes read ahead from it.
struct trace_input {
    FILE *file;
    unsigned char *buf;
    size_t pos;
    size_t len;
};

int read_u64(trace_input *in, uint64_t *out);
int handle_mapping(trace_input *in, trace_summary *summary);

void trace_print_text(const trace_summary *summary, FILE *stream);
void trace_print_json(const trace_summary *summary, FILE *stream);
void trace_print_csv(const trace_summary *summary, FILE *stream);
