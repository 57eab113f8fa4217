#include "boot_timeline.h"

#include "log_dir_files.h"
#include "serial_parser.h"
#include "serial_rules.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

static_assert(int(TIMELINE_LINE_LIMIT) <= int(SERIAL_HOOK_HEAD), "the serial reader hands over enough of a long line");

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


void add_mark(boot_timeline *t, int64_t ms, int64_t kernel_ms, mark_kind kind, const char *text)
{
    if (t->mark_count >= TIMELINE_MAX_MARKS)
        return;
    timeline_mark &m = t->marks[t->mark_count++];
    m.ms = ms;
    m.kernel_ms = kernel_ms;
    m.kind = kind;
    copy_text(m.text, text, strlen(text));
}

// Keeps a line for the context of the first error: the last lines before it in a ring, the
// lines after it in the timeline.
// stable: text stays in place until timeline_release, so a line before an error is copied only
// when it is still needed then.
inline void keep_context(timeline_walk *w, const char *text, size_t len, uint32_t stage, bool stable)
{
    boot_timeline *t = w->t;
    context_line *line;
    if (t->has_first_error) {
        if (w->after_left <= 0)
            return;
        line = &t->context[t->context_count++];
        w->after_left--;
    } else {
        // A line after the pending run: once five came, the run's lines are out of the ring.
        if (w->pending_count > 0 && ++w->after_pending >= TIMELINE_CONTEXT_BEFORE)
            w->pending_count = 0;
        // before_next is the oldest line once the ring is full.
        size_t slot = w->before_next;
        line = &w->before[slot];
        w->before_next = slot + 1 == TIMELINE_CONTEXT_BEFORE ? 0 : slot + 1;
        if (w->before_count < TIMELINE_CONTEXT_BEFORE)
            w->before_count++;
        if (stable) {
            line->number = w->number;
            line->stage = stage;
            w->before_src[slot] = text;
            w->before_len[slot] = len;
            return;
        }
        w->before_src[slot] = nullptr;
    }
    line->number = w->number;
    line->stage = stage;
    copy_text(line->text, text, len);
}

// Milliseconds of the kernel time stamp of text[0, len) (NUL-terminated at len), or -1.
int64_t kernel_stamp_ms(const char *text, size_t len)
{
    serial_stamp stamp;
    serial_line_stamp(text, len, &stamp);
    return stamp.kernel_ms;
}

// The kernel's first line, behind its time stamp.
const char kernel_banner[] = "] Linux version ";

void enter_stage(timeline_walk *w, uint32_t stage, int64_t ms)
{
    boot_timeline *t = w->t;
    if (!t->stage_seen[stage]) {
        t->stage_seen[stage] = true;
        t->entered_ms[stage] = ms;
    }
    if (stage == STAGE_ERROR)
        return;
    if ((stage == STAGE_LOGIN || stage == STAGE_SHELL || stage == STAGE_COMPLETE) && t->first_login_ms < 0)
        t->first_login_ms = ms;
    if (w->current != 0 && w->current != stage)
        t->left_ms[w->current] = ms;
    w->current = stage;
    t->left_ms[stage] = -1;   // in it again: left when another stage follows
}

// One line of serial.log without its line end, text[len] NUL and no NUL before it, of the given
// stage; arrival is its time (-1 when not known), stamp that of its kernel time stamp (-1: none).
// judged: the stage is the serial reader's, which judged the line in its boot (a shell prompt);
// otherwise the stage by its keywords alone.
void take_line(timeline_walk *w, const char *text, size_t len, uint32_t stage, int64_t arrival, int64_t stamp,
               bool stable, bool judged)
{
    boot_timeline *t = w->t;
    if (!judged)
        stage = serial_stage_in_boot(static_cast<boot_stage>(stage), text, len, w->kernel_started, nullptr);
    if (stage >= STAGE_KERNEL_INIT && stage < STAGE_ERROR)
        w->kernel_started = true;
    int64_t ms = arrival;
    if (stamp >= 0)
        w->last_kernel_ms = stamp;
    if (!w->recording_clock) {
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
    // An error line of the report of a panic or an oops counted before: part of that error.
    bool repeat = (stage == STAGE_ERROR || w->report.open != REPORT_NONE) &&
                  serial_report_step_text(&w->report, static_cast<boot_stage>(stage), text) == REPORT_REPEAT;
    if (stage == STAGE_ERROR && !repeat) {
        const serial_cause *cause = serial_find_cause(text);
        add_mark(t, ms, w->last_kernel_ms, cause ? MARK_CAUSE : is_panic_line(text) ? MARK_PANIC : MARK_ERROR,
                 text);
        if (!t->has_first_error) {
            t->has_first_error = true;
            copy_text(t->first_error, text, len);
            t->first_error_ms = ms;
            t->first_error_kernel_ms = w->last_kernel_ms;
            t->first_error_line = w->number;
            timeline_release(w);
            size_t first = w->before_count < TIMELINE_CONTEXT_BEFORE ? 0 : w->before_next;
            for (size_t i = 0; i < w->before_count; i++)
                t->context[t->context_count++] = w->before[(first + i) % TIMELINE_CONTEXT_BEFORE];
            w->after_left = 1 + TIMELINE_CONTEXT_AFTER;   // the error line and the lines after it
        }
    }
    keep_context(w, text, len, stage, stable);
    if (stage == STAGE_UNKNOWN || repeat)
        return;
    enter_stage(w, stage, ms);
    // GRUB's last screen and the kernel's banner on one line (GRUB clears the screen and the
    // kernel writes on without a line feed between them): the kernel started there as well.
    if (stage == STAGE_BOOTLOADER && strstr(text, kernel_banner))
        enter_stage(w, STAGE_KERNEL_INIT, ms);
}

// Reads serial.log in large blocks, handing each line to the walk as the serial reader would.
void read_serial(FILE *f, timeline_walk *w)
{
    enum { BLOCK = 1 << 16 };
    std::vector<char> buf(BLOCK);
    std::vector<char> head;   // the first bytes of a line that does not fit what is left of buf
    size_t have = 0;
    bool long_line = false;
    size_t long_len = 0;
    for (;;) {
        // A read error ends the console where it stopped, as the end of the file does.
        size_t got = fread(buf.data() + have, 1, BLOCK - have, f);
        have += got;
        size_t pos = 0;
        serial_line_seen line = {};
        for (;;) {
            const char *start = buf.data() + pos;
            const char *lf = static_cast<const char *>(memchr(start, '\n', have - pos));
            if (!lf)
                break;
            size_t len = static_cast<size_t>(lf - start);
            if (long_line) {
                line.raw = head.data();
                line.raw_len = head.size();
                line.line_len = long_len + len;
                long_line = false;
            } else {
                line.raw = start;
                line.raw_len = len;
                line.line_len = len;
            }
            line.ends = true;
            timeline_take(w, line);
            pos += len + 1;
        }
        if (got == 0) {
            if (long_line || have > pos) {
                line.raw = long_line ? head.data() : buf.data() + pos;
                line.raw_len = long_line ? head.size() : have - pos;
                line.line_len = (long_line ? long_len : 0) + (have - pos);
                line.ends = false;
                timeline_take(w, line);
            }
            timeline_release(w);
            return;
        }
        timeline_release(w);
        if (pos > 0) {
            memmove(buf.data(), buf.data() + pos, have - pos);
            have -= pos;
        }
        if (have == BLOCK) {
            // A line longer than the block: only its first bytes count.
            if (!long_line) {
                head.assign(buf.data(), buf.data() + TIMELINE_LINE_LIMIT);
                long_line = true;
                long_len = 0;
            }
            long_len += have;
            have = 0;
        }
    }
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

void timeline_take(timeline_walk *w, const serial_line_seen &line)
{
    w->number = ++w->raw_index;
    int64_t at = line.ends ? (w->raw_index - 1 < w->times.size() ? w->times[w->raw_index - 1] : -1) : w->last_ms;
    // The line's first TIMELINE_LINE_LIMIT bytes, cut at a NUL byte, one trailing '\r' left out.
    size_t n = line.line_len < size_t(TIMELINE_LINE_LIMIT) ? line.line_len : size_t(TIMELINE_LINE_LIMIT);
    bool cr;
    if (line.classified) {
        if (line.nul_cut && line.text_len < n)
            n = line.text_len;
        cr = n == line.line_len ? line.cr : n > 0 && line.raw[n - 1] == '\r';
    } else {
        if (n > line.raw_len)
            n = line.raw_len;
        if (n <= 8) {
            // The lines the reader leaves unclassified are mostly a few bytes.
            for (size_t i = 0; i < n; i++) {
                if (line.raw[i] == '\0') {
                    n = i;
                    break;
                }
            }
        } else {
            const char *nul = static_cast<const char *>(memchr(line.raw, '\0', n));
            if (nul)
                n = static_cast<size_t>(nul - line.raw);
        }
        cr = n > 0 && line.raw[n - 1] == '\r';
    }
    size_t len = cr ? n - 1 : n;
    if (len == 0)
        return;
    if (line.classified && len == line.text_len) {
        // The text the reader classified, and the time stamp it read there.
        take_line(w, line.raw, len, line.stage, at, line.stamp_ms, true, true);
        return;
    }
    // The serial reader judges every short line that may be a prompt itself; read alone, such a
    // line is judged below.
    if (len < KEYWORD_MIN_LEN && line.raw_len == line.line_len &&
        (!w->alone || (!memchr(line.raw, '#', len) && !memchr(line.raw, '$', len)))) {
        // Too short for a keyword or a time stamp: a line of no stage at its arrival (or at the
        // last time on the kernel's clock), kept in place for the context.
        boot_timeline *t = w->t;
        int64_t ms = w->recording_clock ? at : w->last_ms;
        if (ms >= 0) {
            w->last_ms = ms;
            t->last_line_ms = ms;
            if (ms > t->end_ms)
                t->end_ms = ms;
        }
        keep_context(w, line.raw, len, STAGE_UNKNOWN, true);
        return;
    }
    char text[TIMELINE_LINE_LIMIT + 1];
    memcpy(text, line.raw, len);
    text[len] = '\0';
    take_line(w, text, len, len < KEYWORD_MIN_LEN ? STAGE_UNKNOWN : serial_classify_line(text), at,
              kernel_stamp_ms(text, len), false, false);
}

void timeline_take_plain(timeline_walk *w, const char *bytes, size_t len, size_t count)
{
    boot_timeline *t = w->t;
    const size_t first = w->raw_index;   // index of the run's first line
    w->raw_index += count;
    w->number = w->raw_index;
    // Their times: the arrival of each on the recorder's clock, the last time known on the kernel's.
    int64_t ms = w->last_ms;
    if (w->recording_clock) {
        size_t end = w->raw_index < w->times.size() ? w->raw_index : w->times.size();
        if (end > first) {
            ms = w->times[end - 1];
            int64_t most = t->end_ms;
            for (size_t i = first; i < end; i++)
                most = w->times[i] > most ? w->times[i] : most;
            t->end_ms = most;
        }
    }
    if (ms >= 0) {
        w->last_ms = ms;
        t->last_line_ms = ms;
        if (ms > t->end_ms)
            t->end_ms = ms;
    }
    // The context of the first error: the first lines of the run after it, or the last ones of the
    // run before it.
    const char *end = bytes + len;
    if (t->has_first_error) {
        const char *p = bytes;
        for (size_t i = 0; i < count && w->after_left > 0; i++) {
            const char *lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
            size_t n = static_cast<size_t>(lf - p);
            w->number = first + i + 1;
            keep_context(w, p, n > 0 && p[n - 1] == '\r' ? n - 1 : n, STAGE_UNKNOWN, true);
            p = lf + 1;
        }
    } else if (count >= TIMELINE_CONTEXT_BEFORE) {
        // The run fills the ring by itself: it is noted, and its last lines are found only when
        // the ring is needed (the first error, or before the bytes change).
        w->pending_bytes = bytes;
        w->pending_len = len;
        w->pending_count = count;
        w->pending_first = first;
        w->after_pending = 0;
    } else {
        const char *p = bytes;
        for (size_t i = 0; i < count; i++) {
            const char *lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
            size_t n = static_cast<size_t>(lf - p);
            w->number = first + i + 1;
            keep_context(w, p, n > 0 && p[n - 1] == '\r' ? n - 1 : n, STAGE_UNKNOWN, true);
            p = lf + 1;
        }
    }
    w->number = w->raw_index;
}

namespace {

// Puts the last lines of the pending run into the ring, before the lines that came after it.
void place_pending_run(timeline_walk *w)
{
    if (w->pending_count == 0)
        return;
    const size_t after = w->after_pending;   // below TIMELINE_CONTEXT_BEFORE
    const size_t from_run = TIMELINE_CONTEXT_BEFORE - after;
    context_line later[TIMELINE_CONTEXT_BEFORE];
    const char *later_src[TIMELINE_CONTEXT_BEFORE];
    size_t later_len[TIMELINE_CONTEXT_BEFORE];
    for (size_t k = 0; k < after; k++) {
        size_t slot = (w->before_next + TIMELINE_CONTEXT_BEFORE - after + k) % TIMELINE_CONTEXT_BEFORE;
        later[k] = w->before[slot];
        later_src[k] = w->before_src[slot];
        later_len[k] = w->before_len[slot];
    }
    const char *bytes = w->pending_bytes;
    const char *line_end = bytes + w->pending_len - 1;   // the run's last line feed
    for (size_t k = 0; k < from_run; k++) {
        const char *lf = line_end > bytes
                             ? static_cast<const char *>(memrchr(bytes, '\n', static_cast<size_t>(line_end - bytes)))
                             : nullptr;
        const char *start = lf ? lf + 1 : bytes;
        size_t n = static_cast<size_t>(line_end - start);
        size_t slot = from_run - 1 - k;
        w->before[slot].number = w->pending_first + w->pending_count - k;
        w->before[slot].stage = STAGE_UNKNOWN;
        w->before_src[slot] = start;
        w->before_len[slot] = n > 0 && start[n - 1] == '\r' ? n - 1 : n;
        line_end = lf;
    }
    for (size_t k = 0; k < after; k++) {
        w->before[from_run + k] = later[k];
        w->before_src[from_run + k] = later_src[k];
        w->before_len[from_run + k] = later_len[k];
    }
    w->before_next = 0;
    w->before_count = TIMELINE_CONTEXT_BEFORE;
    w->pending_count = 0;
}

} // namespace

void timeline_release(timeline_walk *w)
{
    place_pending_run(w);
    for (size_t i = 0; i < TIMELINE_CONTEXT_BEFORE; i++) {
        if (w->before_src[i]) {
            copy_text(w->before[i].text, w->before_src[i], w->before_len[i]);
            w->before_src[i] = nullptr;
        }
    }
}

bool timeline_begin(const char *log_dir, boot_timeline *t, timeline_walk *w)
{
    memset(t, 0, sizeof(*t));
    t->end_ms = -1;
    t->last_line_ms = -1;
    t->first_error_ms = -1;
    t->first_error_kernel_ms = -1;
    t->first_login_ms = -1;
    t->guest_panic_ms = -1;
    for (int s = 0; s < STAGE_COUNT; s++)
        t->entered_ms[s] = t->left_ms[s] = -1;
    w->t = t;
    w->times.clear();
    bool times_present = false;
    bool ok = read_times(log_dir, &w->times, &times_present);
    w->read_errno = ok ? 0 : errno;
    if (times_present)
        t->base = TIME_BASE_RECORDING;
    w->recording_clock = times_present;
    w->raw_index = 0;
    w->number = 0;
    w->last_ms = -1;
    w->last_kernel_ms = -1;
    w->current = 0;
    w->kernel_started = false;
    w->alone = false;
    w->pending_bytes = nullptr;
    w->pending_len = w->pending_count = w->pending_first = w->after_pending = 0;
    w->report = {REPORT_NONE, 0};
    memset(w->before, 0, sizeof(w->before));
    memset(w->before_src, 0, sizeof(w->before_src));
    memset(w->before_len, 0, sizeof(w->before_len));
    w->before_next = 0;
    w->before_count = 0;
    w->after_left = 0;
    return ok;
}

bool timeline_finish(const char *log_dir, timeline_walk *w)
{
    boot_timeline *t = w->t;
    t->last_stage = w->current;
    bool ok = true;
    FILE *f = log_dir_open_input(log_dir, "events.txt");
    if (f) {
        if (t->base == TIME_BASE_NONE)
            t->base = TIME_BASE_RECORDING;   // the recorder's clock, even with an empty console
        timeline_read_events(f, t);
        if (ferror(f)) {
            ok = false;
            w->read_errno = errno;
        }
        fclose(f);
    }
    // The stage the console was in last lasted to the end of the recording.
    if (t->last_stage != 0 && t->left_ms[t->last_stage] < 0)
        t->left_ms[t->last_stage] = t->end_ms;
    if (t->guest_panicked)
        add_mark(t, t->base == TIME_BASE_RECORDING ? t->guest_panic_ms : -1, -1, MARK_GUEST_PANIC,
                 "GUEST_PANICKED (pvpanic device)");
    return ok;
}

bool timeline_read(const char *log_dir, FILE *serial, boot_timeline *t)
{
    timeline_walk w;
    bool ok = timeline_begin(log_dir, t, &w);
    w.alone = true;
    if (serial)
        read_serial(serial, &w);
    return timeline_finish(log_dir, &w) && ok;
}
