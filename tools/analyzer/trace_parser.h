#pragma once
// Reader of QEMU's simple-trace log (log format version 4) and the three views of its summary.
#include <cstddef>
#include <cstdint>
#include <cstdio>

static_assert(sizeof(unsigned long) == 8, "the trace counters are printed with %lu");

enum { TRACE_ID_SLOTS = 256, TRACE_NAME_SIZE = 64, TRACE_STORE_LIMIT = 1000000 };

// One stored event as the reader hands it out (trace_event_at), in file order.
struct trace_event {
    uint64_t event_id;
    uint64_t timestamp_ns;
    uint32_t pid;
    uint32_t arg_len;
    const unsigned char *args;    // arg_len bytes, or null when arg_len is 0
    char name[TRACE_NAME_SIZE];   // as resolved when the event was read
};

// The stored events, kept compactly: fixed-size records in blocks of one huge page (2 MiB), the
// argument bytes in an arena of large pieces (up to 4 bytes in the record itself), and what most
// events of a trace share (ID, name, process ID, argument length) as one entry of a table of the
// combinations met, so that nothing is allocated per event.
enum { TRACE_RECORDS_PER_BLOCK = (2 << 20) / 16,
       TRACE_RECORD_BLOCKS = (TRACE_STORE_LIMIT + TRACE_RECORDS_PER_BLOCK - 1) / TRACE_RECORDS_PER_BLOCK,
       TRACE_ARG_INLINE = 4,
       TRACE_ARG_PIECE_SHIFT = 22,        // shared pieces of the arena: 4 MiB
       TRACE_ARG_OFFSET_BITS = TRACE_ARG_PIECE_SHIFT - 3,   // offsets in 8-byte units
       TRACE_ARG_PIECES = 1 << (32 - TRACE_ARG_OFFSET_BITS) };

struct trace_record {
    uint64_t timestamp_ns;
    uint32_t symbol;              // index into the symbol table
    // Argument length up to TRACE_ARG_INLINE: the argument bytes themselves; else piece index
    // (high bits) and offset in 8-byte units (low TRACE_ARG_OFFSET_BITS bits) in the arena.
    uint32_t arg_ref;
};

static_assert(sizeof(trace_record) == 16, "a stored event takes 16 bytes");

struct trace_symbol {
    uint64_t event_id;
    uint32_t pid;
    uint32_t arg_len;
    uint32_t name_version;        // which name of the ID's slot (a mapping record makes a new one)
    char name[TRACE_NAME_SIZE];   // empty: the name is "event_<ID>"
};

struct trace_store {
    trace_record *records[TRACE_RECORD_BLOCKS];
    trace_symbol *symbols;
    size_t symbol_count;
    size_t symbol_room;
    uint32_t *symbol_hash;        // open addressing: symbol index + 1, 0 for a free slot
    size_t hash_room;             // a power of two, at least twice symbol_count
    unsigned char *pieces[TRACE_ARG_PIECES];   // the argument arena; a large block has a piece of its own
    size_t piece_count;
    size_t shared_piece;          // the piece small blocks go to now (valid when shared_used is not 0)
    size_t shared_used;           // bytes taken of it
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
    size_t event_count;           // stored events, at most TRACE_STORE_LIMIT
    trace_store store;            // owns the stored events and their argument bytes
    int read_error;               // errno of the read or allocation that made parsing fail, or 0
};

// The stored event at index (0 .. event_count - 1) into *out: 0, or -1 past the end.
int trace_event_at(const trace_summary *summary, size_t index, trace_event *out);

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
