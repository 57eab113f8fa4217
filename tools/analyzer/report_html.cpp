/*
 * Writes a recorded boot as a single HTML page that can be opened without any other file.
 * report_write_html streams the page from top to bottom: verdict and sentence, summary table,
 * timeline, screenshot, and the console lines around the first error. Texts from the analysis, the
 * timeline and the view pass through markup_escape, while fixed strings and numbers are printed
 * directly. The screenshot is the one part read from the log directory here, and it is encoded
 * into the page itself.
 */
#include "report_markup.h"

#include "log_dir_files.h"
#include "serial_parser.h"

#include <cstdlib>
#include <cstring>

namespace {

const size_t SCREENSHOT_MAX_BYTES = 16u << 20;

// Any result other than plain success or failure gets the amber colour, so "success_with_warnings"
// and "no_serial" look alike.
const char *verdict_colour(const char *result)
{
    if (strcmp(result, "success") == 0)
        return "#2f8f2f";
    if (strcmp(result, "failure") == 0)
        return "#c02020";
    return "#c08000";
}

// The screenshot as a data: URI, so the page needs no other file and makes no request.
bool write_screenshot(FILE *f, const char *log_dir, const char *name)
{
    FILE *in = log_dir_open_input(log_dir, name);
    if (!in)
        return false;
    unsigned char *data = static_cast<unsigned char *>(malloc(SCREENSHOT_MAX_BYTES));
    size_t n = data ? fread(data, 1, SCREENSHOT_MAX_BYTES, in) : 0;
    // feof is set only once a read has tried to go past the end, so it proves the whole file was
    // taken. A file of exactly SCREENSHOT_MAX_BYTES fills the request without reaching that point
    // and is refused like a larger one. The eight bytes compared are the PNG signature.
    bool whole = data && !ferror(in) && feof(in) && n >= 8 && memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0;
    fclose(in);
    // Nothing has been written to the page yet, so the caller can still print its own text in
    // place of the image.
    if (!whole) {
        free(data);
        return false;
    }
    static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    fprintf(f, "<img alt=\"the guest's screen at the end\" src=\"data:image/png;base64,");
    // Base64 turns three bytes into four characters of six bits each. The first bytes of a PNG, 89
    // 50 4E, become the indexes 34, 21, 1 and 14, written as "iVBO".
    for (size_t i = 0; i < n; i += 3) {
        unsigned v = static_cast<unsigned>(data[i]) << 16;
        if (i + 1 < n)
            v |= static_cast<unsigned>(data[i + 1]) << 8;
        if (i + 2 < n)
            v |= data[i + 2];
        // A short last group is padded with '=': one remaining byte gives two characters and "==",
        // two remaining bytes give three characters and "=".
        char out[4] = {b64[(v >> 18) & 63], b64[(v >> 12) & 63], i + 1 < n ? b64[(v >> 6) & 63] : '=',
                       i + 2 < n ? b64[v & 63] : '='};
        fwrite(out, 1, 4, f);
    }
    fprintf(f, "\">\n");
    free(data);
    return true;
}

// A negative time is unknown and shows as a dash, which keeps the table cell from being empty.
void write_time(FILE *f, int64_t ms)
{
    if (ms >= 0)
        fprintf(f, "%.1f s", static_cast<double>(ms) / 1000.0);
    else
        fprintf(f, "&ndash;");
}

} // namespace

void report_write_html(FILE *f, const report_view &v)
{
    const boot_analysis &a = *v.analysis;
    const boot_timeline &t = *v.timeline;
    fprintf(f, "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n");
    // Nothing but this file: no scripts, no requests; the screenshot is carried inside it.
    fprintf(f, "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
               "img-src data:; style-src 'unsafe-inline'\">\n");
    fprintf(f, "<title>Boot report: ");
    markup_escape(f, a.boot_result);
    fprintf(f, "</title>\n<style>\n"
               "body { font-family: sans-serif; margin: 24px; color: #111; background: #fff; }\n"
               ".verdict { display: inline-block; padding: 6px 14px; color: #fff; font-size: 22px; "
               "font-weight: bold; border-radius: 4px; }\n"
               ".sentence { font-size: 18px; margin: 14px 0; }\n"
               "table { border-collapse: collapse; margin: 8px 0 16px 0; }\n"
               "td, th { border: 1px solid #ccc; padding: 3px 10px; text-align: left; }\n"
               "pre { background: #f6f6f6; padding: 8px; overflow-x: auto; }\n"
               "pre .hit { background: #ffd0d0; font-weight: bold; }\n"
               "img { border: 1px solid #888; max-width: 100%%; }\n"
               "</style>\n</head>\n<body>\n");
    fprintf(f, "<h1>Boot report</h1>\n");
    fprintf(f, "<div class=\"verdict\" style=\"background: %s\">", verdict_colour(a.boot_result));
    markup_escape(f, a.boot_result);
    fprintf(f, "</div>\n<p class=\"sentence\">");
    markup_escape(f, v.explanation);
    // The full stop is added here, so the explanation has to come without one.
    fprintf(f, ".</p>\n<table>\n");
    fprintf(f, "<tr><th>Failure domain</th><td>");
    markup_escape(f, a.failure_domain);
    fprintf(f, "</td></tr>\n<tr><th>Furthest stage</th><td>");
    markup_escape(f, v.final_stage);
    fprintf(f, "</td></tr>\n<tr><th>Kernel panics</th><td>%d%s</td></tr>\n", a.kernel_panic_count,
            t.guest_panicked ? " (the guest reported a panic through pvpanic)" : "");
    // The first time shown is on the timeline's clock. The kernel's own time is added only when
    // that clock is the recording's and the line had a kernel time, because the two then start at
    // different moments.
    if (t.has_first_error) {
        fprintf(f, "<tr><th>First error</th><td>");
        markup_escape(f, t.first_error);
        fprintf(f, " (");
        write_time(f, t.first_error_ms);
        if (t.base == TIME_BASE_RECORDING && t.first_error_kernel_ms >= 0)
            fprintf(f, " since QEMU started, %.1f s on the kernel's clock",
                    static_cast<double>(t.first_error_kernel_ms) / 1000.0);
        fprintf(f, ", line %zu)</td></tr>\n", t.first_error_line);
    }
    fprintf(f, "<tr><th>End of the recording</th><td>");
    markup_escape(f, v.end_reason[0] ? v.end_reason : "(not recorded)");
    fprintf(f, "</td></tr>\n</table>\n");

    fprintf(f, "<h2>Timeline</h2>\n");
    report_write_svg(f, v, false);
    fprintf(f, "<table>\n<tr><th>Stage</th><th>entered</th><th>left</th></tr>\n");
    // Rows follow the stage codes, and a stage that was never seen gets no row. The codes also
    // index the timeline's arrays.
    for (uint32_t s = STAGE_FIRMWARE; s <= STAGE_COMPLETE; s++) {
        if (!t.stage_seen[s])
            continue;
        fprintf(f, "<tr><td>%s</td><td>", boot_stage_name(s));
        write_time(f, t.entered_ms[s]);
        fprintf(f, "</td><td>");
        write_time(f, t.left_ms[s]);
        fprintf(f, "</td></tr>\n");
    }
    fprintf(f, "</table>\n");

    fprintf(f, "<h2>Last screenshot</h2>\n");
    // An empty name skips the attempt to open a file. A missing, unreadable, oversized or non-PNG
    // file ends in the same paragraph.
    if (!t.last_screenshot[0] || !write_screenshot(f, v.log_dir, t.last_screenshot))
        fprintf(f, "<p>No screenshot was recorded.</p>\n");

    fprintf(f, "<h2>Serial console around the first error</h2>\n");
    if (t.context_count == 0) {
        fprintf(f, "<p>The serial console showed no error line.</p>\n");
    } else {
        fprintf(f, "<pre>");
        for (int i = 0; i < t.context_count; i++) {
            const context_line &l = t.context[i];
            // The error line is recognised by its console line number, not its place in the
            // context, so it is marked correctly even when few lines precede it.
            bool hit = l.number == t.first_error_line;
            fprintf(f, "%s%6zu  ", hit ? "<span class=\"hit\">" : "", l.number);
            markup_escape(f, l.text);
            fprintf(f, "%s\n", hit ? "</span>" : "");
        }
        fprintf(f, "</pre>\n");
    }
    fprintf(f, "</body>\n</html>\n");
}
