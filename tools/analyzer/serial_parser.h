#pragma once
// Classifier of a recorded serial console: every line gets a boot stage by keyword rules.
#include "boot_stage.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum { SERIAL_MAX_ERRORS = 8, SERIAL_ERROR_LINE_SIZE = 256 };

extern const char *const boot_stage_names[STAGE_COUNT];

// Name of a stage code; "unknown" for a code out of range.
const char *boot_stage_name(uint32_t code);

struct serial_line {
    char *text;     // the line without its line end; lives in the same allocation as the record
    uint32_t stage;
    serial_line *next;
};

// What the console showed of the kernel's graphics layer, gathered while the log is read.
struct serial_graphics {
    int drm_seen;          // a DRM or frame buffer line was seen
    char drivers[256];     // driver names found, joined by ","
    char resolution[64];   // first WIDTHxHEIGHT found, or empty
};

// The init the kernel started, as the console told it.
struct serial_init {
    bool started;         // "Run ... as init process"
    bool initramfs;       // it was the initramfs's /init
    bool root_switched;   // the initramfs handed over to the system's root ("Switching root"), or
                          // the kernel started an init of the root it mounted itself
};

// Lines are classified while they are read, in a buffer of this many bytes; a longer line is
// classified piece by piece, so memory does not grow with the log or with its lines.
enum { SERIAL_LINE_BUFFER = 1 << 20 };
// A line hook sees a line longer than the buffer by its first this many bytes.
enum { SERIAL_HOOK_HEAD = 4096 };

struct serial_summary {
    serial_line *lines;         // not kept: every finding is taken while the log is read
    size_t total_lines;
    size_t stage_lines[STAGE_COUNT];
    uint32_t final_stage;
    char error_lines[SERIAL_MAX_ERRORS][SERIAL_ERROR_LINE_SIZE];
    int32_t error_count;
    uint64_t boot_duration_ms;
    serial_graphics graphics;
    serial_init init;
};

// Stage of one console line (a NUL-terminated string).
boot_stage serial_classify_line(const char *line);

// A console line's time stamp: the number right after the line's first "[" when a "]" follows it.
struct serial_stamp {
    uint64_t significand;   // its digits without the point, when decimals >= 0
    int decimals;           // places after the point, or -1: seconds holds the number
    double seconds;
    int64_t kernel_ms;      // in milliseconds when it has the kernel's form "[    2.345678]" (spaces,
                            // 1 to 12 digits, ".", at least one digit; the fraction cut after three
                            // places), else -1
};

// Time stamp of text[0, len), which is NUL-terminated at len. false when it has none (kernel_ms
// is -1 then).
bool serial_line_stamp(const char *text, size_t len, serial_stamp *stamp);
// Its number as strtod reads it.
double serial_stamp_seconds(const serial_stamp &stamp);

// One console line as the reader saw it, handed to a line hook after the line was classified.
struct serial_line_seen {
    const char *raw;      // the line's first bytes (the whole line when classified), no line feed
    size_t raw_len;       // bytes at raw
    size_t line_len;      // the whole line's length without its line feed
    bool ends;            // a line feed ended it (false: the unfinished last line of the log)
    bool classified;      // the line was whole: text_len, nul_cut, cr and stage hold the result
    size_t text_len;      // its text, raw[0, text_len): one trailing '\r' left out, cut at a NUL;
                          // raw[text_len] is NUL now
    bool nul_cut;         // a NUL byte ended the text at text_len
    bool cr;              // the line's last byte was '\r' (raw[line_len - 1] may now be NUL)
    boot_stage stage;     // stage of the text
    bool repeat;          // an error line that belongs to an error counted before (a panic's report)
    int64_t stamp_ms;     // kernel_ms of the text's time stamp (serial_line_stamp), -1 for none
};

// take is called for every line of the log, empty ones included, in order. The bytes of a line
// handed over whole (raw_len == line_len) stay in place until release is called (null: none).
// take_plain (null: such lines go to take one by one) takes a run of lines that are no more than
// counted: count lines at bytes[0, len), each ended by its line feed, each 1 or 2 bytes long once
// a carriage return at its end is left out (too short for a keyword, a time stamp or a prompt),
// with no NUL byte and no "#" or "$". Their bytes stay in place until release, like a line's.
struct serial_line_hook {
    void (*take)(void *context, const serial_line_seen &line);
    void (*release)(void *context);
    void *context;
    void (*take_plain)(void *context, const char *bytes, size_t len, size_t count);
};

// 0 on success, -1 for a null argument, an unopenable file or a log that could not be read to its
// end (errno tells why).
int serial_parse_file(const char *path, serial_summary *summary);
// The same over an already opened stream (the caller closes it).
int serial_parse_stream(FILE *file, serial_summary *summary);
// The same, handing every line to hook (null: none) while it is read; a line ending in own_prompt
// (null or "": none) is a shell prompt, as the recorder was told to stop at.
int serial_parse_stream_with(FILE *file, serial_summary *summary, const serial_line_hook *hook,
                             const char *own_prompt = nullptr);
void serial_free_summary(serial_summary *summary);

void serial_print_text(const serial_summary *summary, FILE *stream);
void serial_print_stages(const serial_summary *summary, FILE *stream);
