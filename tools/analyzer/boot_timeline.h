#pragma once
// When things happened in a recorded boot: the time each stage was entered and left, the first
// error line with its time and the console lines around it, the marks of errors and panics, and
// what the recorder noted (its events.txt: QEMU's events, screenshots, the end of the recording).
//
// Times are milliseconds on one of two clocks. A recording made by tarnwick-record has
// serial.times, the time each console line arrived since QEMU started; then every line has its
// time ("recording"). Without it the kernel's own time stamps ("[    2.345678]") are the clock
// ("kernel"), and lines before the first time stamp (firmware, boot loader) have none.
#include "boot_stage.h"
#include "serial_parser.h"
#include "serial_rules.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

enum {
    TIMELINE_TEXT_SIZE = 256,       // a line or event detail, cut to 255 bytes
    TIMELINE_CONTEXT_BEFORE = 5,    // console lines kept before the first error
    TIMELINE_CONTEXT_AFTER = 5,     // and after it
    TIMELINE_MAX_MARKS = 64,
    TIMELINE_MAX_EVENTS = 256,
    TIMELINE_LINE_LIMIT = 4096,     // a longer console line is classed by its first 4096 bytes
};

enum timeline_base { TIME_BASE_NONE, TIME_BASE_KERNEL, TIME_BASE_RECORDING };
enum mark_kind { MARK_ERROR, MARK_PANIC, MARK_CAUSE, MARK_GUEST_PANIC };

struct timeline_mark {
    int64_t ms;                     // -1 when the line has no time
    int64_t kernel_ms;              // the kernel's time stamp of the line, or of the last line
                                    // before it that had one; -1 when none had
    mark_kind kind;
    char text[TIMELINE_TEXT_SIZE];
};

struct recorder_event {
    int64_t ms;
    char kind[32];                  // a QMP event name (GUEST_PANICKED, SHUTDOWN...), "screenshot", "end"
    char detail[TIMELINE_TEXT_SIZE];
};

struct context_line {
    size_t number;                  // line number in serial.log, from 1
    uint32_t stage;
    char text[TIMELINE_TEXT_SIZE];
};

struct boot_timeline {
    timeline_base base;
    bool stage_seen[STAGE_COUNT];
    int64_t entered_ms[STAGE_COUNT];   // -1: not known
    int64_t left_ms[STAGE_COUNT];
    int64_t end_ms;                     // the last time known, -1 when none
    int64_t last_line_ms;               // time of the last console line, -1 when none or unknown
    uint32_t last_stage;                // stage of the last classified line that is no error
    bool has_first_error;
    char first_error[TIMELINE_TEXT_SIZE];
    int64_t first_error_ms;
    int64_t first_error_kernel_ms;      // on the kernel's clock, as timeline_mark::kernel_ms
    size_t first_error_line;
    context_line context[TIMELINE_CONTEXT_BEFORE + 1 + TIMELINE_CONTEXT_AFTER];
    int context_count;
    int64_t first_login_ms;             // first login or complete line, -1 when none or unknown
    timeline_mark marks[TIMELINE_MAX_MARKS];
    int mark_count;
    recorder_event events[TIMELINE_MAX_EVENTS];
    int event_count;
    bool guest_panicked;                // QEMU reported GUEST_PANICKED (the pvpanic device)
    int64_t guest_panic_ms;
    char last_screenshot[TIMELINE_TEXT_SIZE];   // file name in the log directory, or empty
    char end_reason[TIMELINE_TEXT_SIZE];        // why the recording ended, or empty
};

// The console being read line by line into a timeline.
struct timeline_walk {
    boot_timeline *t;
    std::vector<int64_t> times;    // serial.times
    bool recording_clock;
    size_t raw_index;              // line feeds so far
    size_t number;                 // the current line's number
    int64_t last_ms;
    int64_t last_kernel_ms;        // the last kernel time stamp seen, -1 before one
    uint32_t current;              // stage of the last classified line, 0 before one
    bool kernel_started;           // a line of the kernel's stage or a later one was taken
    bool alone;                    // the lines come from timeline_read, not from the serial reader
    // The last run of lines of no stage that fills the ring by itself, not put into it yet, and
    // the lines put into it since (the ring holds them after the run's last lines).
    const char *pending_bytes;
    size_t pending_len, pending_count, pending_first, after_pending;
    serial_report_state report;    // the report of a panic or an oops the lines are in
    context_line before[TIMELINE_CONTEXT_BEFORE];   // a ring of the last lines before an error
    const char *before_src[TIMELINE_CONTEXT_BEFORE]; // a line's bytes not copied yet, or null
    size_t before_len[TIMELINE_CONTEXT_BEFORE];
    size_t before_next;            // the slot the next line goes into
    size_t before_count;
    int after_left;
    int read_errno;                // why serial.times or events.txt could not be read
};

// Clears *out and reads serial.times of the log directory, ready for the console's lines.
// false when serial.times could not be read to its end.
bool timeline_begin(const char *log_dir, boot_timeline *out, timeline_walk *w);
// Takes the next console line, as the serial reader hands it over (a serial_line_hook).
void timeline_take(timeline_walk *w, const serial_line_seen &line);
// Takes a run of lines of no stage, as the serial reader hands it over (serial_line_hook's
// take_plain): the same as taking each of them, in one step.
void timeline_take_plain(timeline_walk *w, const char *bytes, size_t len, size_t count);
// The bytes of the lines taken so far are about to change: copies what the walk still needs.
void timeline_release(timeline_walk *w);
// After the last line: reads events.txt of the log directory and closes the timeline. false when
// events.txt could not be read to its end.
bool timeline_finish(const char *log_dir, timeline_walk *w);

// Reads the console from serial (serial.log, opened by the caller and read from its start; null
// when there is none) and serial.times and events.txt of the log directory into *out, which it
// clears first. Missing files leave their parts empty. false when serial.times or events.txt
// could not be read to its end.
bool timeline_read(const char *log_dir, FILE *serial, boot_timeline *out);

// Reads the recorder's "MS KIND DETAIL" lines into the timeline's events; malformed lines are
// skipped. Exposed for the tests.
void timeline_read_events(FILE *file, boot_timeline *t);
