#include "report_explain.h"

#include "serial_rules.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

const size_t QUOTE_MAX = 100;

const char *stage_words(uint32_t stage)
{
    switch (stage) {
    case STAGE_FIRMWARE: return "firmware";
    case STAGE_BOOTLOADER: return "boot loader";
    case STAGE_KERNEL_INIT: return "kernel start";
    case STAGE_HARDWARE_INIT: return "hardware set-up";
    case STAGE_USERSPACE: return "user space";
    case STAGE_LOGIN: return "login";
    case STAGE_SHELL: return "shell";
    case STAGE_COMPLETE: return "complete";
    default: return "unknown";
    }
}

// " after 2.4 s", or nothing when the time is not known.
void after(int64_t ms, char *out, size_t size)
{
    if (ms >= 0)
        snprintf(out, size, " after %.1f s", static_cast<double>(ms) / 1000.0);
    else if (size > 0)
        out[0] = '\0';
}

// A failure's time as a person reads it: on the kernel's clock when its console line, or one
// before it, carried the kernel's time stamp (how long the kernel ran, whatever the firmware and
// the boot loader took before it), else on the timeline's clock.
int64_t failure_ms(int64_t kernel_ms, int64_t ms)
{
    return kernel_ms >= 0 ? kernel_ms : ms;
}

// Takes the first mark of this kind in array order. Without one it returns -1, which after() turns
// into an empty string.
int64_t first_mark_ms(const boot_timeline &t, mark_kind kind)
{
    for (int i = 0; i < t.mark_count; i++)
        if (t.marks[i].kind == kind)
            return failure_ms(t.marks[i].kernel_ms, t.marks[i].ms);
    return -1;
}

// The panic's message: what follows "not syncing: ", or the line.
void panic_message(const char *line, char *out, size_t size)
{
    const char *p = strstr(line, "not syncing: ");
    report_quote_line(p ? p + strlen("not syncing: ") : line, out, size);
}

// A later stage overwrites an earlier one, so gaps do not matter: lines for firmware and user
// space with none in between give STAGE_USERSPACE. The loop needs the codes to stay consecutive
// and in boot order.
uint32_t furthest_stage(const serial_summary *s)
{
    uint32_t furthest = STAGE_UNKNOWN;
    for (uint32_t code = STAGE_FIRMWARE; code <= STAGE_COMPLETE; code++)
        if (s->stage_lines[code] > 0)
            furthest = code;
    return furthest;
}

} // namespace

void report_quote_line(const char *line, char *out, size_t size)
{
    const char *p = line;
    // In "[    2.412345] text" the closing bracket is 13 characters in, so the stamp is dropped.
    // The limit of 24 keeps a line whole when it merely opens with a longer bracketed text.
    if (*p == '[') {
        const char *close = strchr(p, ']');
        if (close && close - p < 24)
            p = close + 1;
    }
    while (*p == ' ' || *p == '\t')
        p++;
    size_t n = strlen(p);
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t'))
        n--;
    // Decided before n is fitted to the buffer, so the dots mark only a line longer than
    // QUOTE_MAX, not one shortened by a small buffer.
    bool cut = n > QUOTE_MAX;
    if (cut)
        n = QUOTE_MAX;
    if (size == 0)
        return;
    if (n > size - 1)
        n = size - 1;
    memcpy(out, p, n);
    out[n] = '\0';
    // The dots are added only if they fit: after 100 copied bytes, size must be at least 105.
    // strcat relies on the terminator written just above.
    if (cut && n + 4 <= size - 1)
        strcat(out, "...");
}

void report_explain(const boot_analysis &a, const serial_summary *s, bool has_serial,
                    const boot_timeline &t, char *out, size_t size)
{
    char when[64];
    char quote[160];
    const char *cause_line = nullptr;
    const serial_cause *cause = nullptr;
    const char *panic_line = nullptr;
    if (has_serial && s) {
        for (int i = 0; i < s->error_count && i < SERIAL_MAX_ERRORS; i++) {
            const serial_cause *c = serial_find_cause(s->error_lines[i]);
            if (c && !cause) {
                cause = c;
                cause_line = s->error_lines[i];
            }
            if (!panic_line && (strstr(s->error_lines[i], "panic") || strstr(s->error_lines[i], "Panic")))
                panic_line = s->error_lines[i];
        }
    }
    const bool failed = strcmp(a.boot_result, "failure") == 0;
    if (failed && cause) {
        (void)cause_line;
        after(first_mark_ms(t, MARK_CAUSE), when, sizeof(when));
        snprintf(out, size, "The kernel started but %s (%s)%s", cause->what, cause->key, when);
    } else if (failed && panic_line) {
        after(first_mark_ms(t, MARK_PANIC), when, sizeof(when));
        panic_message(panic_line, quote, sizeof(quote));
        char init_words[128];
        if (serial_init_exit_words(panic_line, s->init, init_words, sizeof(init_words))) {
            // The kernel stops when its init ends: the init is what failed.
            init_words[0] = static_cast<char>(toupper(static_cast<unsigned char>(init_words[0])));
            snprintf(out, size, "%s, and the kernel stopped with a panic (%s)%s", init_words, quote, when);
        } else {
            snprintf(out, size, "The kernel panicked (%s)%s", quote, when);
        }
    } else if (failed && t.guest_panicked) {
        after(t.base == TIME_BASE_RECORDING ? t.guest_panic_ms : -1, when, sizeof(when));
        bool console = has_serial && s && s->total_lines > 0;
        snprintf(out, size, "The guest reported a kernel panic through its pvpanic device%s; %s", when,
                 console ? "its serial console did not show the panic"
                         : "nothing arrived on its serial console");
    } else if (failed && has_serial && s && s->error_count > 0) {
        after(failure_ms(t.first_error_kernel_ms, t.first_error_ms), when, sizeof(when));
        report_quote_line(s->error_lines[0], quote, sizeof(quote));
        snprintf(out, size, "The boot stopped with an error in the %s stage (%s)%s",
                 stage_words(furthest_stage(s)), quote, when);
    } else if (strcmp(a.boot_result, "success") == 0) {
        after(t.first_login_ms, when, sizeof(when));
        snprintf(out, size, "The system started and reached a %s prompt%s", a.reached_login ? "login" : "shell",
                 when);
    } else if (strcmp(a.boot_result, "success_with_warnings") == 0) {
        after(t.first_login_ms, when, sizeof(when));
        report_quote_line(s->error_lines[0], quote, sizeof(quote));
        snprintf(out, size, "The system reached a %s prompt%s, with %d error line%s (first: %s)",
                 a.reached_login ? "login" : "shell", when, s->error_count, s->error_count == 1 ? "" : "s", quote);
    } else if (strcmp(a.boot_result, "no_serial") == 0) {
        snprintf(out, size, "No serial console was recorded, so nothing is known about the boot");
    } else {
        uint32_t stage = has_serial && s ? furthest_stage(s) : STAGE_UNKNOWN;
        if (stage == STAGE_HARDWARE_INIT)
            stage = STAGE_KERNEL_INIT;   // hardware lines come all through the kernel's start
        char last[96] = "";
        if (t.last_line_ms >= 0)
            snprintf(last, sizeof(last), "; its last console line came at %.1f s",
                     static_cast<double>(t.last_line_ms) / 1000.0);
        char ended[TIMELINE_TEXT_SIZE + 40] = "";
        if (t.end_reason[0])
            snprintf(ended, sizeof(ended), "%s the recording ended: %s", last[0] ? ", and" : ";", t.end_reason);
        if (stage == STAGE_UNKNOWN)
            snprintf(out, size, "Nothing on the serial console told how far the boot came%s%s", last, ended);
        else
            snprintf(out, size, "The boot got as far as the %s stage and showed no error%s%s", stage_words(stage),
                     last, ended);
    }
}
