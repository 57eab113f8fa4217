#include "report.h"

#include "boot_timeline.h"
#include "log_dir_files.h"
#include "report_explain.h"
#include "report_markup.h"
#include "serial_rules.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const int ENV_PIECE_SIZE = 704;   // 703 characters and the terminator

// Everything one report_generate call reads and derives.
struct report_state {
    env_entry env[ENV_MAX_ENTRIES];
    int env_count;
    char cmdline[REPORT_CMDLINE_SIZE];
    serial_summary serial;
    // Set only when serial.log was read to its end; it decides whether serial may be used and
    // whether it has to be released.
    bool has_serial;
    trace_summary trace;
    // The same for the trace: true only after a successful parse, which is also when trace has to
    // be released.
    bool has_trace;
    boot_analysis analysis;
    const char *final_stage;
    // Codes of the stages with at least one console line, in the order of the codes and not of
    // their appearance; only the first stages_reached_count entries are valid.
    uint32_t stages_reached[STAGE_COUNT];
    int stages_reached_count;
    // Stays 0 without a trace, or when its last time stamp is not later than its first.
    uint64_t trace_duration_ms;
    boot_timeline timeline;
    char explanation[512];
    const char *end_reason;      // the recorder's end event, else env.txt's STOP_REASON, else ""
    const char *log_dir;
};

const char *time_base_name(timeline_base base)
{
    return base == TIME_BASE_RECORDING ? "recording" : base == TIME_BASE_KERNEL ? "kernel" : "none";
}

// A negative time means unknown and becomes null, so a reader can tell it from a real 0.
void json_ms(FILE *f, int64_t ms)
{
    if (ms >= 0)
        fprintf(f, "%lld", static_cast<long long>(ms));
    else
        fprintf(f, "null");
}

// Free text for a key=value line that shell scripts source: in single quotes (a quote in it as
// '\''), control characters as "?", so the value stays one word on its line.
void meta_text(FILE *f, const char *text)
{
    fputc('\'', f);
    // A quote closes the string, adds an escaped quote and opens it again: can't becomes
    // 'can'\''t'. Bytes from 0x80 up pass unchanged, so UTF-8 text survives.
    for (const char *p = text; *p; p++) {
        if (*p == '\'')
            fputs("'\\''", f);
        else
            fputc(static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F ? '?' : *p, f);
    }
    fputc('\'', f);
}

// Both forms are 12 columns wide, which keeps the stage table aligned: 83456 ms prints as 83.5 in
// ten columns plus " s", an unknown time as a dash in twelve.
void txt_ms(FILE *f, int64_t ms)
{
    if (ms >= 0)
        fprintf(f, "%10.1f s", static_cast<double>(ms) / 1000.0);
    else
        fprintf(f, "%12s", "-");
}

// The limits can be narrowed for a second byte. A NUL is below every range used here, so the &&
// chains in utf8_sequence_length stop at the terminator and do not read past it.
bool is_continuation(unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xBF)
{
    return c >= lo && c <= hi;
}

// Length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF), or 0 when p does not start one. Stops at the terminating NUL.
size_t utf8_sequence_length(const unsigned char *p)
{
    unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which are
    // overlong.
    if (c >= 0xC2 && c <= 0xDF)
        return is_continuation(p[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // After 0xE0 a second byte below 0xA0 would be overlong (E0 A0 80 is U+0800, the first
        // value that needs three bytes); after 0xED one above 0x9F would be a surrogate, from
        // U+D800 on.
        unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
        unsigned char hi = c == 0xED ? 0x9F : 0xBF;
        return is_continuation(p[1], lo, hi) && is_continuation(p[2]) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // The same for four bytes: F0 90 80 80 is U+10000, the first value that needs them, and F4
        // 8F BF BF is U+10FFFF, the last code point there is.
        unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
        unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
        return is_continuation(p[1], lo, hi) && is_continuation(p[2]) && is_continuation(p[3]) ? 4 : 0;
    }
    return 0;
}

// Copies at most size - 1 bytes of src and terminates the copy.
void copy_cut(char *dst, size_t size, const char *src)
{
    // size must be at least 1, since size - 1 would wrap at 0. A cut may fall inside a multi-byte
    // character; json_escape then writes the bytes left over one by one as code points.
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

void strip_line_end(char *s)
{
    size_t n = strlen(s);
    // Takes off the whole run, so both "\n" and "\r\n" endings go; the test of n keeps an empty
    // string from being read before its start.
    while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r'))
        s[--n] = '\0';
}

// Keeps only the first line, cut to fit REPORT_CMDLINE_SIZE. The caller tells an empty file from a
// failed read with ferror.
void read_cmdline(FILE *file, char *out)
{
    out[0] = '\0';
    // After a read error the contents of the buffer are not defined, so it is made empty again.
    if (!fgets(out, REPORT_CMDLINE_SIZE, file))
        out[0] = '\0';
    strip_line_end(out);
}

// Only the stages up to userspace have a domain of their own. A boot that got as far as the login
// or completion stage gives "unknown" here, which report_derive_analysis replaces when an error
// line names a domain.
const char *domain_of_stage(int stage)
{
    switch (stage) {
    case STAGE_FIRMWARE: return "firmware";
    case STAGE_BOOTLOADER: return "bootloader";
    case STAGE_KERNEL_INIT: return "kernel";
    case STAGE_HARDWARE_INIT: return "hardware";
    case STAGE_USERSPACE: return "userspace";
    default: return "unknown";
    }
}

// The domain the first stored error line that names one names (its cause, or the kernel's own
// panic line), or null.
const char *named_domain(const serial_summary &serial)
{
    for (int i = 0; i < serial.error_count && i < SERIAL_MAX_ERRORS; i++) {
        const char *domain = serial_failure_domain(serial.error_lines[i], serial.init);
        if (domain)
            return domain;
    }
    return nullptr;
}

const char *yes_no(bool v, const char *yes, const char *no)
{
    return v ? yes : no;
}

// The members after "analysis": the sentence, the clock, stage times, first error, the
// recorder's events and files.
void write_json_timeline(FILE *f, const report_state &st)
{
    const boot_timeline &t = st.timeline;
    fprintf(f, "  \"explanation\": ");
    json_escape(f, st.explanation);
    fprintf(f, ",\n  \"time_base\": \"%s\",\n", time_base_name(t.base));
    fprintf(f, "  \"stage_times\": [");
    // Stages that were not seen are skipped, so the index cannot tell whether a comma is due; the
    // flag can.
    bool first = true;
    for (uint32_t s = STAGE_FIRMWARE; s < STAGE_COUNT; s++) {
        if (!t.stage_seen[s])
            continue;
        fprintf(f, "%s\n    {\"stage\": \"%s\", \"entered_ms\": ", first ? "" : ",", boot_stage_names[s]);
        json_ms(f, t.entered_ms[s]);
        fprintf(f, ", \"left_ms\": ");
        // The error stage has no time of leaving, so it is written as null whatever the timeline
        // holds.
        json_ms(f, s == STAGE_ERROR ? -1 : t.left_ms[s]);
        fprintf(f, "}");
        first = false;
    }
    // With no entry the bracket closes on the same line and gives "[],"; otherwise it goes on a
    // line of its own.
    fprintf(f, first ? "],\n" : "\n  ],\n");
    fprintf(f, "  \"first_error\": ");
    if (t.has_first_error) {
        fprintf(f, "{\"line\": ");
        json_escape(f, t.first_error);
        fprintf(f, ", \"time_ms\": ");
        json_ms(f, t.first_error_ms);
        fprintf(f, ", \"line_number\": %zu},\n", t.first_error_line);
    } else {
        fprintf(f, "null,\n");
    }
    fprintf(f, "  \"guest_panicked\": %s,\n", t.guest_panicked ? "true" : "false");
    fprintf(f, "  \"recorder_events\": [");
    for (int i = 0; i < t.event_count; i++) {
        fprintf(f, "%s\n    {\"time_ms\": %lld, \"kind\": ", i ? "," : "", static_cast<long long>(t.events[i].ms));
        json_escape(f, t.events[i].kind);
        fprintf(f, ", \"detail\": ");
        json_escape(f, t.events[i].detail);
        fprintf(f, "}");
    }
    fprintf(f, t.event_count ? "\n  ],\n" : "],\n");
    fprintf(f, "  \"last_screenshot\": ");
    json_escape(f, t.last_screenshot);
    fprintf(f, ",\n  \"end_reason\": ");
    json_escape(f, st.end_reason);
    // The last member of the whole object, hence no comma; write_json adds the closing brace. A
    // member added after it has to bring the comma along.
    fprintf(f, "\n");
}

// The JSON is put together by hand, so each member writes its own comma. Sections whose input is
// missing stay present as null or empty, which gives readers the same set of top-level members for
// each boot.
void write_json(FILE *f, const report_state &st)
{
    const boot_analysis &a = st.analysis;
    fprintf(f, "{\n");
    fprintf(f, "  \"environment\": {");
    if (st.env_count == 0) {
        fprintf(f, "},\n");
    } else {
        for (int i = 0; i < st.env_count; i++) {
            fprintf(f, "\n    ");
            json_escape(f, st.env[i].key);
            fprintf(f, ": ");
            json_escape(f, st.env[i].value);
            if (i + 1 < st.env_count)
                fprintf(f, ",");
        }
        fprintf(f, "\n  },\n");
    }
    fprintf(f, "  \"qemu_cmdline\": ");
    json_escape(f, st.cmdline);
    fprintf(f, ",\n");
    fprintf(f, "  \"boot_stage\": ");
    json_escape(f, st.final_stage);
    fprintf(f, ",\n");
    // Written twice, at the top level and within "analysis"; taking it once keeps the two equal,
    // and 0 stands for a missing console log.
    uint64_t boot_ms = st.has_serial ? st.serial.boot_duration_ms : 0;
    fprintf(f, "  \"boot_duration_ms\": %lu,\n", static_cast<unsigned long>(boot_ms));
    fprintf(f, "  \"errors\": [");
    if (st.has_serial)
        for (int i = 0; i < st.serial.error_count; i++) {
            if (i > 0)
                fprintf(f, ", ");
            json_escape(f, st.serial.error_lines[i]);
        }
    fprintf(f, "],\n");
    if (st.has_serial) {
        fprintf(f, "  \"serial_summary\": {\n");
        fprintf(f, "    \"total_lines\": %zu,\n", st.serial.total_lines);
        // The stage names become part of member names without json_escape, so they must not hold
        // quotes, backslashes or control characters.
        for (int code = 0; code < STAGE_COUNT; code++)
            fprintf(f, "    \"lines_%s\": %zu%s\n", boot_stage_names[code], st.serial.stage_lines[code],
                    code < STAGE_COUNT - 1 ? "," : "");
        fprintf(f, "  },\n");
    } else {
        fprintf(f, "  \"serial_summary\": null,\n");
    }
    if (st.has_trace) {
        const trace_summary &t = st.trace;
        fprintf(f, "  \"trace_summary\": {\n");
        fprintf(f, "    \"total_events\": %lu,\n", t.total_events);
        fprintf(f, "    \"disk_reads\": %lu,\n", t.disk_reads);
        fprintf(f, "    \"disk_writes\": %lu,\n", t.disk_writes);
        fprintf(f, "    \"serial_writes\": %lu,\n", t.serial_writes);
        fprintf(f, "    \"first_timestamp_ns\": %lu,\n", t.first_timestamp_ns);
        fprintf(f, "    \"last_timestamp_ns\": %lu,\n", t.last_timestamp_ns);
        fprintf(f, "    \"duration_ms\": %lu\n", static_cast<unsigned long>(st.trace_duration_ms));
        fprintf(f, "  },\n");
    } else {
        fprintf(f, "  \"trace_summary\": null,\n");
    }
    fprintf(f, "  \"analysis\": {\n");
    fprintf(f, "    \"boot_result\": ");
    json_escape(f, a.boot_result);
    fprintf(f, ",\n");
    fprintf(f, "    \"failure_domain\": ");
    json_escape(f, a.failure_domain);
    fprintf(f, ",\n");
    fprintf(f, "    \"boot_stage_final\": ");
    json_escape(f, st.final_stage);
    fprintf(f, ",\n");
    fprintf(f, "    \"stages_reached\": [");
    for (int i = 0; i < st.stages_reached_count; i++) {
        if (i > 0)
            fprintf(f, ", ");
        json_escape(f, boot_stage_names[st.stages_reached[i]]);
    }
    fprintf(f, "],\n");
    fprintf(f, "    \"reached_login\": %s,\n", yes_no(a.reached_login, "true", "false"));
    fprintf(f, "    \"kernel_panic_count\": %d,\n", a.kernel_panic_count);
    fprintf(f, "    \"error_count\": %d,\n", st.has_serial ? st.serial.error_count : 0);
    fprintf(f, "    \"has_serial\": %s,\n", yes_no(st.has_serial, "true", "false"));
    fprintf(f, "    \"has_trace\": %s,\n", yes_no(st.has_trace, "true", "false"));
    fprintf(f, "    \"boot_duration_ms\": %lu,\n", static_cast<unsigned long>(boot_ms));
    fprintf(f, "    \"trace_duration_ms\": %lu,\n", static_cast<unsigned long>(st.trace_duration_ms));
    fprintf(f, "    \"graphics\": {\n");
    fprintf(f, "      \"drm_seen\": %s,\n", yes_no(a.drm_seen, "true", "false"));
    fprintf(f, "      \"drivers\": [");
    bool first = true;
    // Splits the comma-separated list into JSON strings and drops empty parts: "i915,,amdgpu"
    // gives two entries, because the middle step finds a length of 0 and only moves past the
    // comma.
    for (const char *p = a.drivers; *p != '\0';) {
        size_t n = strcspn(p, ",");
        if (n > 0) {
            fprintf(f, "%s\"%.*s\"", first ? "" : ", ", static_cast<int>(n), p);
            first = false;
        }
        p += n;
        if (*p == ',')
            p++;
    }
    fprintf(f, "],\n");
    fprintf(f, "      \"resolution\": ");
    json_escape(f, a.resolution);
    fprintf(f, "\n");
    fprintf(f, "    }\n");
    fprintf(f, "  },\n");
    // Continues the same object after the comma that closed "analysis" and writes its remaining
    // members.
    write_json_timeline(f, st);
    fprintf(f, "}\n");
}

void write_txt_result(FILE *f, const report_state &st)
{
    const boot_timeline &t = st.timeline;
    fprintf(f, "--- Result ---\n");
    // The full stop is added here and is not part of st.explanation, which the other reports also
    // use.
    fprintf(f, "  %s.\n", st.explanation);
    fprintf(f, "  Boot result:       %s\n", st.analysis.boot_result);
    fprintf(f, "  Failure domain:    %s\n", st.analysis.failure_domain);
    if (t.has_first_error) {
        fprintf(f, "  First error:       %s\n", t.first_error);
        fprintf(f, "  First error at:   ");
        txt_ms(f, t.first_error_ms);
        // Leaves the parenthesis open, so that the kernel's time can follow within it; the last
        // fprintf of this block closes it.
        fprintf(f, " (line %zu of serial.log", t.first_error_line);
        // On the recorder's clock the kernel's own time tells how long the kernel had run.
        if (t.base == TIME_BASE_RECORDING && t.first_error_kernel_ms >= 0)
            fprintf(f, "; %.1f s on the kernel's clock", static_cast<double>(t.first_error_kernel_ms) / 1000.0);
        fprintf(f, ")\n");
    }
    if (t.guest_panicked)
        fprintf(f, "  Guest panicked:    yes (QEMU's pvpanic device)\n");
    if (st.end_reason[0])
        fprintf(f, "  Recording ended:   %s\n", st.end_reason);
    if (t.base == TIME_BASE_NONE)
        fprintf(f, "\n--- Stage Times ---\n");
    else
        fprintf(f, "\n--- Stage Times (%s) ---\n",
                t.base == TIME_BASE_RECORDING ? "seconds since QEMU started" : "kernel time stamps");
    // Looked up before the table, so the column heads appear only when at least one row follows.
    bool any = false;
    for (uint32_t s = STAGE_FIRMWARE; s <= STAGE_COMPLETE; s++)
        any = any || t.stage_seen[s];
    if (!any)
        fprintf(f, "  (no stage reached)\n");
    else
        fprintf(f, "    %-20s %12s %12s\n", "stage", "entered", "left");
    // Ends at STAGE_COMPLETE, where the JSON list runs to STAGE_COUNT and handles STAGE_ERROR too;
    // here errors have their own lines above.
    for (uint32_t s = STAGE_FIRMWARE; s <= STAGE_COMPLETE; s++) {
        if (!t.stage_seen[s])
            continue;
        fprintf(f, "    %-20s ", boot_stage_names[s]);
        txt_ms(f, t.entered_ms[s]);
        fprintf(f, " ");
        txt_ms(f, t.left_ms[s]);
        fprintf(f, "\n");
    }
    fprintf(f, "\n");
}

void write_txt_events(FILE *f, const report_state &st)
{
    const boot_timeline &t = st.timeline;
    // Without events the whole section is left out, unlike the environment or the command line,
    // which say that they are not available.
    if (t.event_count == 0)
        return;
    fprintf(f, "\n--- Recorder Events ---\n");
    for (int i = 0; i < t.event_count; i++)
        fprintf(f, "  %10.1f s  %-16s %s\n", static_cast<double>(t.events[i].ms) / 1000.0, t.events[i].kind,
                t.events[i].detail);
}

// The result first; the command line and the trace's event table, long and for few readers, last.
void write_txt(FILE *f, const report_state &st)
{
    const boot_analysis &a = st.analysis;
    fprintf(f, "========================================\n");
    fprintf(f, "     tarnwick Boot Analysis Report\n");
    fprintf(f, "========================================\n\n");

    write_txt_result(f, st);

    fprintf(f, "--- Environment ---\n");
    for (int i = 0; i < st.env_count; i++)
        fprintf(f, "  %-20s %s\n", st.env[i].key, st.env[i].value);
    if (st.env_count == 0)
        fprintf(f, "  (not available)\n");
    fprintf(f, "\n");

    if (st.has_serial) {
        const serial_summary &s = st.serial;
        fprintf(f, "--- Serial Console Summary ---\n");
        fprintf(f, "  Total lines:       %zu\n", s.total_lines);
        fprintf(f, "  Final boot stage:  %s\n", st.final_stage);
        fprintf(f, "  Boot duration:     %lu ms\n", static_cast<unsigned long>(s.boot_duration_ms));
        fprintf(f, "\n  Lines per stage:\n");
        for (int code = 0; code < STAGE_COUNT; code++)
            fprintf(f, "    %-20s %zu\n", boot_stage_names[code], s.stage_lines[code]);
        if (s.error_count >= 1) {
            fprintf(f, "\n  Errors (%d):\n", s.error_count);
            for (int i = 0; i < s.error_count; i++)
                fprintf(f, "    %s\n", s.error_lines[i]);
        }
        fprintf(f, "\n");
    } else {
        fprintf(f, "--- Serial Console: NOT AVAILABLE ---\n\n");
    }

    fprintf(f, "--- Derived Analysis ---\n");
    fprintf(f, "  Boot result:       %s\n", a.boot_result);
    fprintf(f, "  Failure domain:    %s\n", a.failure_domain);
    if (st.has_serial) {
        // The space after \x92 also ends the hex escape; a hex digit in its place would be read as
        // part of it.
        const char *arrow = " \xE2\x86\x92 ";   // U+2192 in UTF-8
        fprintf(f, "  Stage progression: ");
        // Without a console log the list is empty, which is why the line is printed only under
        // has_serial.
        for (int i = 0; i < st.stages_reached_count; i++)
            fprintf(f, "%s%s", i > 0 ? arrow : "", boot_stage_names[st.stages_reached[i]]);
        fprintf(f, "\n");
    }
    fprintf(f, "  Reached login:     %s\n", yes_no(a.reached_login, "yes", "no"));
    fprintf(f, "  Kernel panics:     %d\n", a.kernel_panic_count);
    fprintf(f, "  Error lines:       %d\n", st.has_serial ? st.serial.error_count : 0);
    fprintf(f, "  Graphics DRM seen: %s\n", yes_no(a.drm_seen, "yes", "no"));
    if (a.drivers[0] != '\0')
        fprintf(f, "  Graphics drivers:  %s\n", a.drivers);
    if (a.resolution[0] != '\0')
        fprintf(f, "  Graphics res:      %s\n", a.resolution);

    write_txt_events(f, st);

    fprintf(f, "\n");
    if (st.has_trace) {
        fprintf(f, "--- Trace Summary ---\n");
        // The same printer as the trace command uses, here writing into the report, so a change to
        // it alters both outputs.
        trace_print_text(&st.trace, f);
    } else {
        fprintf(f, "--- Trace: NOT AVAILABLE ---\n");
    }

    fprintf(f, "\n--- QEMU Command Line ---\n");
    if (st.cmdline[0] != '\0')
        fprintf(f, "  %s\n", st.cmdline);
    else
        fprintf(f, "  (not available)\n");
    fprintf(f, "\n========================================\n");
    fprintf(f, "          End of Report\n");
    fprintf(f, "========================================\n");
}

// When a failed boot failed: its cause or panic line, the pvpanic report, or its first error.
int64_t failure_time(const report_state &st)
{
    const boot_timeline &t = st.timeline;
    // The -1 for a boot that did not fail makes write_meta leave FAILURE_MS empty.
    if (strcmp(st.analysis.boot_result, "failure") != 0)
        return -1;
    // The first mark that is more than an ordinary error and has a known time wins over the first
    // error: with an error at 12000 ms and a panic mark at 15300 ms the result is 15300. Only
    // without such a mark does the first error count, and its time may itself be unknown.
    for (int i = 0; i < t.mark_count; i++)
        if (t.marks[i].kind != MARK_ERROR && t.marks[i].ms >= 0)
            return t.marks[i].ms;
    return t.first_error_ms;
}

void write_meta(FILE *f, const report_state &st)
{
    const boot_analysis &a = st.analysis;
    fprintf(f, "BOOT_RESULT=%s\n", a.boot_result);
    fprintf(f, "FAILURE_DOMAIN=%s\n", a.failure_domain);
    fprintf(f, "BOOT_STAGE_FINAL=%s\n", st.final_stage);
    fprintf(f, "STAGES_REACHED=");
    for (int i = 0; i < st.stages_reached_count; i++)
        fprintf(f, "%s%s", i > 0 ? "," : "", boot_stage_names[st.stages_reached[i]]);
    fprintf(f, "\n");
    fprintf(f, "REACHED_LOGIN=%d\n", a.reached_login);
    fprintf(f, "KERNEL_PANIC_COUNT=%d\n", a.kernel_panic_count);
    fprintf(f, "ERROR_COUNT=%d\n", st.has_serial ? st.serial.error_count : 0);
    fprintf(f, "HAS_SERIAL=%d\n", st.has_serial ? 1 : 0);
    fprintf(f, "HAS_TRACE=%d\n", st.has_trace ? 1 : 0);
    fprintf(f, "BOOT_DURATION_MS=%lu\n",
            static_cast<unsigned long>(st.has_serial ? st.serial.boot_duration_ms : 0));
    fprintf(f, "TRACE_DURATION_MS=%lu\n", static_cast<unsigned long>(st.trace_duration_ms));
    fprintf(f, "GRAPHICS_DRIVERS=%s\n", a.drivers);
    fprintf(f, "GRAPHICS_RESOLUTION=%s\n", a.resolution);
    fprintf(f, "GRAPHICS_DRM_SEEN=%d\n", a.drm_seen);
    const boot_timeline &t = st.timeline;
    fprintf(f, "EXPLANATION=");
    meta_text(f, st.explanation);
    fprintf(f, "\nFIRST_ERROR=");
    meta_text(f, t.has_first_error ? t.first_error : "");
    fprintf(f, "\nFIRST_ERROR_MS=");
    if (t.has_first_error && t.first_error_ms >= 0)
        fprintf(f, "%lld", static_cast<long long>(t.first_error_ms));
    fprintf(f, "\nTIME_BASE=%s\n", time_base_name(t.base));
    fprintf(f, "GUEST_PANICKED=%d\n", t.guest_panicked ? 1 : 0);
    fprintf(f, "END_REASON=");
    meta_text(f, st.end_reason);
    fprintf(f, "\nLOGIN_MS=");
    if ((a.reached_login || (st.has_serial && st.serial.stage_lines[STAGE_SHELL] > 0)) && t.first_login_ms >= 0)
        fprintf(f, "%lld", static_cast<long long>(t.first_login_ms));
    fprintf(f, "\nFAILURE_MS=");
    int64_t failure_ms = failure_time(st);
    if (failure_ms >= 0)
        fprintf(f, "%lld", static_cast<long long>(failure_ms));
    fprintf(f, "\n");
}

// The view is built from addresses within st, so it must not outlive the state. A console that was
// not read is passed as null, so its zeroed summary is not taken for an empty log.
report_view view_of(const report_state &st)
{
    return {&st.analysis, st.has_serial ? &st.serial : nullptr, &st.timeline, st.final_stage,
            st.explanation, st.end_reason, st.log_dir};
}

// This and the other small writers give log_dir_write_file the signature it calls. The pointer
// must be the report_state that report_generate hands over, since the cast cannot check it.
void svg_writer(FILE *f, const void *st)
{
    report_write_svg(f, view_of(*static_cast<const report_state *>(st)), true);
}

void html_writer(FILE *f, const void *st)
{
    report_write_html(f, view_of(*static_cast<const report_state *>(st)));
}

// The verdict and the values all three reports share.
void derive_report_values(report_state &st)
{
    // Comes first because it clears the whole analysis; the correction for a reported panic below
    // would otherwise be lost.
    report_derive_analysis(&st.serial, st.has_serial, &st.analysis);
    // A panic that QEMU's pvpanic device reported is a failure even when the console did not
    // show it (a kernel that writes only to the screen).
    if (st.timeline.guest_panicked && st.analysis.kernel_panic_count == 0) {
        // An error line on the console may still say what the panic was about; without one the
        // kernel is named, since it is the part that panicked.
        const char *domain = st.has_serial ? named_domain(st.serial) : nullptr;
        st.analysis.boot_result = "failure";
        st.analysis.failure_domain = domain ? domain : "kernel";
    }
    st.end_reason = st.timeline.end_reason;
    // Runs only while the reason is empty, so the recorder's own event takes precedence, and after
    // it the first STOP_REASON entry with a value. The result points into the timeline or env and
    // lives as long as st.
    for (int i = 0; !st.end_reason[0] && i < st.env_count; i++)
        if (strcmp(st.env[i].key, "STOP_REASON") == 0)
            st.end_reason = st.env[i].value;
    st.final_stage = st.has_serial ? boot_stage_name(st.serial.final_stage) : "unknown";
    if (st.has_serial)
        for (uint32_t code = STAGE_FIRMWARE; code <= STAGE_COMPLETE; code++)
            if (st.serial.stage_lines[code] > 0)
                st.stages_reached[st.stages_reached_count++] = code;
    // Equal or reversed time stamps leave the duration at 0 and are not subtracted. From 500000000
    // ns to 2500000000 ns gives 2000 ms.
    if (st.has_trace && st.trace.first_timestamp_ns < st.trace.last_timestamp_ns)
        st.trace_duration_ms = (st.trace.last_timestamp_ns - st.trace.first_timestamp_ns) / 1000000;
}

void json_writer(FILE *f, const void *st)
{
    write_json(f, *static_cast<const report_state *>(st));
}

void txt_writer(FILE *f, const void *st)
{
    write_txt(f, *static_cast<const report_state *>(st));
}

void meta_writer(FILE *f, const void *st)
{
    write_meta(f, *static_cast<const report_state *>(st));
}

void note_read_failure(const char *dir, const char *name, int err)
{
    // An errno of 0 would print as a success, so a failure without a code is shown as an
    // input/output error.
    fprintf(stderr, "Error: failed to read %s/%s: %s\n", dir, name, strerror(err != 0 ? err : EIO));
}

// The serial reader's hook carries an untyped pointer; this and the next function turn it back
// into the walk that read_inputs put there.
void take_timeline_line(void *walk, const serial_line_seen &line)
{
    timeline_take(static_cast<timeline_walk *>(walk), line);
}

void take_timeline_plain_lines(void *walk, const char *bytes, size_t len, size_t count)
{
    timeline_take_plain(static_cast<timeline_walk *>(walk), bytes, len, count);
}

void release_timeline_lines(void *walk)
{
    timeline_release(static_cast<timeline_walk *>(walk));
}

// Reads the four inputs into st; false when one of them could not be read to its end, so that
// no report describes part of a boot as the whole.
bool read_inputs(const char *log_dir, report_state &st)
{
    bool ok = true;
    FILE *f = log_dir_open_input(log_dir, "env.txt");
    if (f) {
        st.env_count = report_read_env(f, st.env);
        if (ferror(f)) {
            note_read_failure(log_dir, "env.txt", errno);
            ok = false;
        }
        fclose(f);
    }
    f = log_dir_open_input(log_dir, "qemu.cmdline");
    if (f) {
        read_cmdline(f, st.cmdline);
        if (ferror(f)) {
            note_read_failure(log_dir, "qemu.cmdline", errno);
            ok = false;
        }
        fclose(f);
    }
    // The timeline takes the console's lines as the serial reader classifies them.
    timeline_walk walk;
    bool times_ok = timeline_begin(log_dir, &st.timeline, &walk);
    int times_errno = walk.read_errno;
    // The prompt the recorder was told to stop at (tarnwick-record --until PROMPT).
    const char *own_prompt = nullptr;
    for (int i = 0; i < st.env_count; i++)
        if (strcmp(st.env[i].key, "UNTIL_PROMPT") == 0)
            own_prompt = st.env[i].value;
    f = log_dir_open_input(log_dir, "serial.log");
    if (f) {
        serial_line_hook hook = {take_timeline_line, release_timeline_lines, &walk, take_timeline_plain_lines};
        st.has_serial = serial_parse_stream_with(f, &st.serial, &hook, own_prompt) == 0;
        if (!st.has_serial) {
            note_read_failure(log_dir, "serial.log", errno);
            ok = false;
            // A console not read to its end has no timeline either.
            times_ok = timeline_begin(log_dir, &st.timeline, &walk);
            times_errno = walk.read_errno;
        }
        fclose(f);
    }
    f = log_dir_open_input(log_dir, "trace.bin");
    if (f) {
        st.has_trace = trace_parse_stream(f, &st.trace) == 0;
        if (!st.has_trace && st.trace.read_error != 0) {
            note_read_failure(log_dir, "trace.bin", st.trace.read_error);
            ok = false;
        }
        fclose(f);
    }
    bool events_ok = timeline_finish(log_dir, &walk);
    if (!times_ok || !events_ok) {
        note_read_failure(log_dir, "serial.times or events.txt", events_ok ? times_errno : walk.read_errno);
        ok = false;
    }
    return ok;
}

} // namespace

// Writes text as a complete JSON string with its quotes. Valid UTF-8 is copied as it is, so the
// output stays readable and only what JSON or UTF-8 does not allow is escaped. text must not be
// null.
void json_escape(FILE *stream, const char *text)
{
    fputc('"', stream);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p != '\0') {
        unsigned char c = *p;
        switch (c) {
        case '\t': fputs("\\t", stream); break;
        case '\n': fputs("\\n", stream); break;
        case '\r': fputs("\\r", stream); break;
        case '"': fputs("\\\"", stream); break;
        case '\\': fputs("\\\\", stream); break;
        default:
            if (c < 0x20) {
                fprintf(stream, "\\u%04x", c);
            } else if (c >= 0x80) {
                size_t n = utf8_sequence_length(p);
                if (n == 0) {
                    // A byte of another code page (a boot menu in CP437, say): its value as a
                    // code point keeps the string valid JSON.
                    fprintf(stream, "\\u%04x", c);
                } else {
                    fwrite(p, 1, n, stream);
                    p += n;
                    // The whole sequence has been consumed, so this goes to the next turn of the
                    // while loop and skips the p++ below, which would lose a byte.
                    continue;
                }
            } else {
                fputc(c, stream);
            }
        }
        p++;
    }
    fputc('"', stream);
}

// Fills entries from "key: value" lines and returns how many were stored. Keys that occur twice
// stay two entries in file order, and longer keys or values are cut to the size of their field.
int report_read_env(FILE *file, env_entry *entries)
{
    int count = 0;
    char piece[ENV_PIECE_SIZE];
    // The count is tested before the read, so a full table ends the loop without writing past
    // entries.
    while (count < ENV_MAX_ENTRIES && fgets(piece, sizeof(piece), file)) {
        // Splits at the first colon only, so "START: 12:30" gives the key START and the value
        // 12:30. A line without a colon or with nothing before it is skipped and takes up no
        // entry.
        char *colon = strchr(piece, ':');
        if (!colon || colon == piece)
            continue;
        *colon = '\0';
        char *value = colon + 1;
        while (*value == ' ' || *value == '\t')
            value++;
        // The line end can only be in the value, as the key stops at the colon; "KEY:" alone gives
        // an empty value.
        strip_line_end(value);
        copy_cut(entries[count].key, ENV_KEY_SIZE, piece);
        copy_cut(entries[count].value, ENV_VALUE_SIZE, value);
        count++;
    }
    return count;
}

void report_derive_analysis(const serial_summary *serial, bool has_serial, boot_analysis *a)
{
    memset(a, 0, sizeof(*a));
    if (!serial || !has_serial) {
        a->boot_result = "no_serial";
        a->failure_domain = "unknown";
        return;
    }
    int panics = 0;
    for (int i = 0; i < serial->error_count && i < SERIAL_MAX_ERRORS; i++)
        if (strstr(serial->error_lines[i], "panic") || strstr(serial->error_lines[i], "Panic"))
            panics++;
    int login = serial->stage_lines[STAGE_LOGIN] > 0 || serial->stage_lines[STAGE_COMPLETE] > 0;
    // A login prompt or a shell prompt: the system is up and waits for its user.
    bool end_state = login || serial->stage_lines[STAGE_SHELL] > 0;
    int errors = serial->error_count;
    int furthest = 0;
    for (int code = STAGE_FIRMWARE; code <= static_cast<int>(STAGE_COMPLETE); code++)
        if (serial->stage_lines[code] > 0)
            furthest = code;

    a->reached_login = login;
    a->kernel_panic_count = panics;
    if (panics > 0) {
        a->boot_result = "failure";
        a->failure_domain = domain_of_stage(furthest);
    } else if (end_state && errors == 0) {
        a->boot_result = "success";
        a->failure_domain = "none";
    } else if (end_state) {
        a->boot_result = "success_with_warnings";
        a->failure_domain = "none";
    } else if (errors > 0) {
        a->boot_result = "failure";
        a->failure_domain = domain_of_stage(furthest);
    } else {
        // No error: the boot stopped (or was stopped) in the last stage it reached. The kernel's
        // hardware lines come throughout its start, so they name no domain without an error.
        a->boot_result = "incomplete";
        a->failure_domain = domain_of_stage(furthest == STAGE_HARDWARE_INIT ? int(STAGE_KERNEL_INIT) : furthest);
    }

    // The line that tells what the boot failed on names the domain, whatever stage the console
    // reached before it ("Cannot find the live medium" or the kernel's panic after the hardware
    // lines is a failure of the kernel, not of the hardware).
    if (strcmp(a->boot_result, "failure") == 0) {
        const char *domain = named_domain(*serial);
        if (domain)
            a->failure_domain = domain;
    }

    a->drm_seen = serial->graphics.drm_seen;
    memcpy(a->drivers, serial->graphics.drivers, sizeof(a->drivers));
    memcpy(a->resolution, serial->graphics.resolution, sizeof(a->resolution));
}

// Returns 0 when all inputs were read and all five files were written, otherwise -1. The state is
// released on every path once it has been allocated.
int report_generate(const char *log_dir)
{
    if (!log_dir)
        return -1;
    // About 75 KB of tables and the two summaries: owned by this call, not kept between calls.
    report_state *state = static_cast<report_state *>(calloc(1, sizeof(report_state)));
    if (!state)
        return -1;
    report_state &st = *state;
    st.log_dir = log_dir;
    // The zeroed state holds a null pointer here; the empty string lets code test the first
    // character without a null check.
    st.end_reason = "";

    int rc = read_inputs(log_dir, st) ? 0 : -1;
    // After a failed read nothing is written, so reports from an earlier run stay as they were.
    if (rc == 0) {
        derive_report_values(st);
        report_explain(st.analysis, st.has_serial ? &st.serial : nullptr, st.has_serial, st.timeline,
                       st.explanation, sizeof(st.explanation));
        // Each file is tried even if an earlier one failed, so after -1 some reports can be new
        // while others are still the old ones.
        if (!log_dir_write_file(log_dir, "report.json", json_writer, &st))
            rc = -1;
        if (!log_dir_write_file(log_dir, "report.txt", txt_writer, &st))
            rc = -1;
        if (!log_dir_write_file(log_dir, "analysis.meta", meta_writer, &st))
            rc = -1;
        if (!log_dir_write_file(log_dir, "timeline.svg", svg_writer, &st))
            rc = -1;
        if (!log_dir_write_file(log_dir, "report.html", html_writer, &st))
            rc = -1;
    }

    // The summaries are released only if their parse succeeded, and before the state, since they
    // are members of it.
    if (st.has_serial)
        serial_free_summary(&st.serial);
    if (st.has_trace)
        trace_free_summary(&st.trace);
    free(state);
    return rc;
}
