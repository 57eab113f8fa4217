#pragma once
// Converts the lines of QEMU's log trace backend into a trace file of the simple-trace format
// (the layout boot-analyzer reads): a header, a mapping record the first time an event name is
// seen, and one event record per trace line.
//
// A trace line, as QEMU writes it with "-msg timestamp=on":
//     THREAD_ID@SECONDS.MICROSECONDS:EVENT_NAME ARGUMENTS...
// Its time stamp becomes nanoseconds and the thread id the record's process id; the record holds
// no argument bytes (the log text does not tell the arguments' types). Every other line (QEMU's
// own messages) is passed on unchanged to the converter's text stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>

enum {
    TRACE_CONVERT_NAME_SIZE = 64,        // longest event name kept, 63 characters
    TRACE_CONVERT_SLOTS = 8192,          // distinct event names one conversion can map
    TRACE_CONVERT_LINE_LIMIT = 65536,    // longer lines are QEMU text, never trace lines
    TRACE_CONVERT_OUT_SIZE = 1 << 20,
};

struct trace_name_slot {
    uint64_t id;
    uint32_t len;
    uint32_t hash;
    bool used;
    char name[TRACE_CONVERT_NAME_SIZE];
};

struct trace_converter {
    FILE *out;               // the trace file
    FILE *text;              // where lines that are no trace lines go; may be null
    unsigned char *out_buf;  // records not yet written to out
    size_t out_len;
    char *line;              // a line begun in an earlier piece of input
    size_t line_len;
    bool line_overlong;      // the current line passed the limit and is copied through as text
    trace_name_slot *slots;
    uint64_t next_id;
    uint64_t events;         // event records written
    uint64_t text_lines;     // lines passed on as text
    bool failed;             // a write to the trace file failed
    // "THREAD_ID@SECONDS." of the last trace line and its values: most lines in a row share it.
    char prefix[48];
    size_t prefix_len;
    uint64_t prefix_tid;
    uint64_t prefix_seconds;
    trace_name_slot *last_slot;   // the event of the last trace line
};

// Creates (truncates) the trace file at path and writes its header; text may be null.
// 0 on success, -1 with errno set when the file cannot be created or memory is short.
int trace_convert_open(trace_converter *conv, const char *path, FILE *text);
// Converts a piece of the log; lines may be split anywhere between pieces.
void trace_convert_feed(trace_converter *conv, const char *data, size_t len);
// Writes the records converted so far to the trace file.
int trace_convert_flush(trace_converter *conv);
// Converts a last line without a line end, writes everything, closes the file and frees the
// converter's memory. 0 when every record reached the file, else -1.
int trace_convert_close(trace_converter *conv);

// Converts a whole log file into a trace file; 0 on success, -1 with a message on stderr.
int trace_convert_file(const char *log_path, const char *trace_path, FILE *text);
