#include "boot_timeline.h"

#include "log_dir_files.h"
#include "serial_parser.h"
#include "serial_rules.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void copy_text(char *dst, const char *src, size_t len)
{
    size_t n = len < TIMELINE_TEXT_SIZE - 1 ? len : TIMELINE_TEXT_SIZE - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

bool is_panic_line(const char *text)
{
    return strstr(text, "panic") || strstr(text, "Panic");
}

// Milliseconds of a kernel time stamp "[    2.345678]" after the line's first "[", or -1.
int64_t kernel_stamp_ms(const char *text)
{
    const char *open = strchr(text, '[');
    if (!open)
        return -1;
    const char *p = open + 1;
    while (*p == ' ')
        p++;
    int64_t seconds = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9' && digits < 12) {
        seconds = seconds * 10 + (*p++ - '0');
        digits++;
    }
    if (digits == 0 || *p != '.')
        return -1;
    p++;
    int64_t ms = 0;
    int decimals = 0;
    while (*p >= '0' && *p <= '9') {
        if (decimals < 3)
            ms = ms * 10 + (*p - '0');
        decimals++;
        p++;
    }
    if (decimals == 0 || *p != ']')
        return -1;
    while (decimals < 3) {
        ms *= 10;
        decimals++;
    }
    return seconds * 1000 + ms;
}

// serial.times: one decimal number of milliseconds per line feed of serial.log. A malformed
// line ends the list (the lines after it have no time).
bool read_times(const char *log_dir, std::vector<int64_t> *times, bool *present)
{
    FILE *f = log_dir_open_input(log_dir, "serial.times");
    *present = f != nullptr;
    if (!f)
        return true;
    char line[64];
    while (fgets(line, sizeof(line), f)) {
        char *end = nullptr;
        errno = 0;
        long long v = strtoll(line, &end, 10);
        if (end == line || errno != 0 || v < 0 || (*end != '\n' && *end != '\0'))
            break;
        times->push_back(v);
    }
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

struct line_walk {
    boot_timeline *t;
    const std::vector<int64_t> *times;
    bool recording_clock;
    size_t raw_index;          // line feeds so far
    size_t number;             // the current line's number
    int64_t last_ms;
    uint32_t current;          // stage of the last classified line, 0 before one
    context_line before[TIMELINE_CONTEXT_BEFORE];
    size_t before_count;
    int after_left;
};

void add_mark(boot_timeline *t, int64_t ms, mark_kind kind, const char *text)
{
    if (t->mark_count >= TIMELINE_MAX_MARKS)
        return;
    timeline_mark &m = t->marks[t->mark_count++];
    m.ms = ms;
    m.kind = kind;
    copy_text(m.text, text, strlen(text));
}

void keep_context(line_walk *w, const char *text, uint32_t stage)
{
    boot_timeline *t = w->t;
    context_line line;
    line.number = w->number;
    line.stage = stage;
    copy_text(line.text, text, strlen(text));
    if (t->has_first_error && w->after_left > 0) {
        t->context[t->context_count++] = line;
        w->after_left--;
        return;
    }
    if (t->has_first_error)
        return;
    if (w->before_count == TIMELINE_CONTEXT_BEFORE) {
        memmove(w->before, w->before + 1, sizeof(w->before[0]) * (TIMELINE_CONTEXT_BEFORE - 1));
        w->before_count--;
    }
    w->before[w->before_count++] = line;
}

// One line of serial.log without its line end; time is its arrival (-1 when not known).
void take_line(line_walk *w, char *text, size_t len, int64_t arrival)
{
    boot_timeline *t = w->t;
    if (len > 0 && text[len - 1] == '\r')
        text[--len] = '\0';
    if (len == 0 || text[0] == '\0')
        return;
    int64_t ms = arrival;
    if (!w->recording_clock) {
        int64_t stamp = kernel_stamp_ms(text);
        if (stamp >= 0) {
            ms = stamp;
            t->base = TIME_BASE_KERNEL;
        } else {
            ms = w->last_ms;
        }
    }
    if (ms >= 0) {
        w->last_ms = ms;
        t->last_line_ms = ms;
        if (ms > t->end_ms)
            t->end_ms = ms;
    }
    uint32_t stage = serial_classify_line(text);
    bool repeat = stage == STAGE_ERROR && serial_text_repeats_panic(text);
    if (stage == STAGE_ERROR && !repeat) {
        const serial_cause *cause = serial_find_cause(text);
        add_mark(t, ms, cause ? MARK_CAUSE : is_panic_line(text) ? MARK_PANIC : MARK_ERROR, text);
        if (!t->has_first_error) {
            t->has_first_error = true;
            copy_text(t->first_error, text, strlen(text));
            t->first_error_ms = ms;
            t->first_error_line = w->number;
            for (size_t i = 0; i < w->before_count; i++)
                t->context[t->context_count++] = w->before[i];
            w->after_left = 1 + TIMELINE_CONTEXT_AFTER;   // the error line and the lines after it
        }
    }
    keep_context(w, text, stage);
    if (stage == STAGE_UNKNOWN || repeat)
        return;
    if (!t->stage_seen[stage]) {
        t->stage_seen[stage] = true;
        t->entered_ms[stage] = ms;
    }
    if (stage == STAGE_ERROR)
        return;
    if ((stage == STAGE_LOGIN || stage == STAGE_COMPLETE) && t->first_login_ms < 0)
        t->first_login_ms = ms;
    if (w->current != 0 && w->current != stage)
        t->left_ms[w->current] = ms;
    w->current = stage;
    t->left_ms[stage] = -1;   // in it again: left when another stage follows
}

void read_serial(FILE *f, boot_timeline *t, const std::vector<int64_t> &times, bool recording_clock)
{
    line_walk w = {};
    w.t = t;
    w.times = &times;
    w.recording_clock = recording_clock;
    w.last_ms = -1;
    std::vector<char> line(TIMELINE_LINE_LIMIT + 1);
    size_t len = 0;
    int c;
    while ((c = getc(f)) != EOF) {
        if (c != '\n') {
            if (len < TIMELINE_LINE_LIMIT)
                line[len++] = static_cast<char>(c);
            continue;
        }
        line[len] = '\0';
        w.number = ++w.raw_index;
        int64_t at = w.raw_index - 1 < times.size() ? times[w.raw_index - 1] : -1;
        take_line(&w, line.data(), strlen(line.data()), at);
        len = 0;
    }
    if (len > 0) {
        // The last line, unfinished: it arrived by the end of the recording.
        line[len] = '\0';
        w.number = ++w.raw_index;
        take_line(&w, line.data(), strlen(line.data()), w.last_ms);
    }
    t->last_stage = w.current;
}

bool valid_kind(const char *kind, size_t len)
{
    if (len == 0 || len >= sizeof(recorder_event::kind))
        return false;
    for (size_t i = 0; i < len; i++) {
        char c = kind[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    }
    return true;
}

// A screenshot's file name as the recorder writes it: letters, digits, ".", "-" and "_" only,
// ending in ".png", so the report can name it without any path.
bool valid_screenshot_name(const char *name)
{
    size_t n = strlen(name);
    if (n < 5 || n >= TIMELINE_TEXT_SIZE || strcmp(name + n - 4, ".png") != 0 || name[0] == '.')
        return false;
    for (size_t i = 0; i < n; i++) {
        char c = name[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'))
            return false;
    }
    return true;
}

} // namespace

void timeline_read_events(FILE *file, boot_timeline *t)
{
    char line[1024];
    while (fgets(line, sizeof(line), file)) {
        size_t n = strlen(line);
        bool whole = n > 0 && line[n - 1] == '\n';
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
            line[--n] = '\0';
        if (!whole && !feof(file)) {
            // An over-long line: skip its rest.
            int c;
            while ((c = getc(file)) != EOF && c != '\n') {
            }
            continue;
        }
        char *end = nullptr;
        errno = 0;
        long long ms = strtoll(line, &end, 10);
        if (end == line || errno != 0 || ms < 0 || *end != ' ' || line[0] < '0' || line[0] > '9')
            continue;
        char *kind = end + 1;
        size_t kind_len = strcspn(kind, " ");
        if (!valid_kind(kind, kind_len))
            continue;
        const char *detail = kind[kind_len] == ' ' ? kind + kind_len + 1 : "";
        if (t->event_count >= TIMELINE_MAX_EVENTS)
            break;
        recorder_event &e = t->events[t->event_count++];
        e.ms = ms;
        memcpy(e.kind, kind, kind_len);
        e.kind[kind_len] = '\0';
        copy_text(e.detail, detail, strlen(detail));
        if (strcmp(e.kind, "GUEST_PANICKED") == 0 && !t->guest_panicked) {
            t->guest_panicked = true;
            t->guest_panic_ms = ms;
        } else if (strcmp(e.kind, "screenshot") == 0) {
            char name[TIMELINE_TEXT_SIZE];
            copy_text(name, e.detail, strcspn(e.detail, " "));
            if (valid_screenshot_name(name))
                memcpy(t->last_screenshot, name, sizeof(name));
        } else if (strcmp(e.kind, "end") == 0) {
            memcpy(t->end_reason, e.detail, sizeof(e.detail));
            if (ms > t->end_ms && t->base == TIME_BASE_RECORDING)
                t->end_ms = ms;
        }
    }
}

bool timeline_read(const char *log_dir, FILE *serial, boot_timeline *t)
{
    memset(t, 0, sizeof(*t));
    t->end_ms = -1;
    t->last_line_ms = -1;
    t->first_error_ms = -1;
    t->first_login_ms = -1;
    t->guest_panic_ms = -1;
    for (int s = 0; s < STAGE_COUNT; s++)
        t->entered_ms[s] = t->left_ms[s] = -1;
    std::vector<int64_t> times;
    bool times_present = false;
    bool ok = read_times(log_dir, &times, &times_present);
    if (times_present)
        t->base = TIME_BASE_RECORDING;
    if (serial)
        read_serial(serial, t, times, times_present);
    FILE *f = log_dir_open_input(log_dir, "events.txt");
    if (f) {
        if (t->base == TIME_BASE_NONE)
            t->base = TIME_BASE_RECORDING;   // the recorder's clock, even with an empty console
        timeline_read_events(f, t);
        ok = !ferror(f) && ok;
        fclose(f);
    }
    // The stage the console was in last lasted to the end of the recording.
    if (t->last_stage != 0 && t->left_ms[t->last_stage] < 0)
        t->left_ms[t->last_stage] = t->end_ms;
    if (t->guest_panicked)
        add_mark(t, t->base == TIME_BASE_RECORDING ? t->guest_panic_ms : -1, MARK_GUEST_PANIC,
                 "GUEST_PANICKED (pvpanic device)");
    return ok;
}
