#include "report_markup.h"

#include "serial_parser.h"

#include <cstring>

namespace {

const int WIDTH = 960;
const int PLOT_LEFT = 170;
const int PLOT_RIGHT = 930;
const int ROW_TOP = 56;
const int ROW_STEP = 30;
const int ROW_HEIGHT = 20;
const char *const stage_colours[STAGE_COUNT] = {
    "#999999", "#6f8fbf", "#8f6fbf", "#3f9f9f", "#5faf5f", "#9faf3f", "#2f8f2f", "#3f7f3f", "#1f6f1f", "#cf3f3f",
};

// The rows of the timeline: the stages every boot goes through, and the firmware and the shell
// only when the console showed them (the firmware's lines reach the serial console under OVMF,
// not under SeaBIOS).
int row_stages(const boot_timeline &t, uint32_t *rows)
{
    int n = 0;
    for (uint32_t s = STAGE_FIRMWARE; s <= STAGE_COMPLETE; s++)
        if ((s != STAGE_FIRMWARE && s != STAGE_SHELL) || t.stage_seen[s])
            rows[n++] = s;
    return n;
}

int64_t span_of(const boot_timeline &t)
{
    int64_t end = t.end_ms;
    for (int s = 0; s < STAGE_COUNT; s++) {
        if (t.entered_ms[s] > end)
            end = t.entered_ms[s];
        if (t.left_ms[s] > end)
            end = t.left_ms[s];
    }
    for (int i = 0; i < t.mark_count; i++)
        if (t.marks[i].ms > end)
            end = t.marks[i].ms;
    // At least 1, since x_of divides by the span; a boot with no known times reaches this.
    return end > 0 ? end : 1;
}

double x_of(int64_t ms, int64_t span)
{
    // With a span of 20000, 5000 ms lands at 170 + 760 * 0.25 = 360.
    return PLOT_LEFT + (PLOT_RIGHT - PLOT_LEFT) * (static_cast<double>(ms) / static_cast<double>(span));
}

// A tick step of 1, 2 or 5 times a power of ten, in milliseconds, for at most ten ticks.
int64_t tick_step(int64_t span)
{
    int64_t step = 1;
    for (;;) {
        static const int multiples[] = {1, 2, 5};
        for (int m : multiples) {
            // For a span of 45000, a step of 2000 gives 22 and is refused; 5000 gives 9 and is
            // taken.
            if (span / (step * m) <= 10)
                return step * m;
        }
        step *= 10;
    }
}

const char *mark_colour(mark_kind kind)
{
    return kind == MARK_ERROR ? "#e08000" : "#d00000";
}

} // namespace

void report_write_svg(FILE *f, const report_view &v, bool standalone)
{
    const boot_timeline &t = *v.timeline;
    uint32_t rows[STAGE_COUNT];
    const int ROWS = row_stages(t, rows);
    const int axis_y = ROW_TOP + ROWS * ROW_STEP + 4;
    const int height = axis_y + 96;
    const int64_t span = span_of(t);
    fprintf(f, "<svg %swidth=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" font-family=\"sans-serif\" "
               "font-size=\"13\">\n", standalone ? "xmlns=\"http://www.w3.org/2000/svg\" " : "", WIDTH, height,
            WIDTH, height);
    fprintf(f, "<rect x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", WIDTH, height);
    fprintf(f, "<text x=\"10\" y=\"24\" font-size=\"16\" font-weight=\"bold\">Boot timeline: ");
    markup_escape(f, v.analysis->boot_result);
    fprintf(f, " (failure domain ");
    markup_escape(f, v.analysis->failure_domain);
    fprintf(f, ")</text>\n");
    const char *clock = t.base == TIME_BASE_RECORDING ? "seconds since QEMU started"
                        : t.base == TIME_BASE_KERNEL  ? "seconds of the kernel's clock"
                                                      : "no times recorded";
    fprintf(f, "<text x=\"%d\" y=\"24\" text-anchor=\"end\" fill=\"#555555\">%s</text>\n", PLOT_RIGHT, clock);

    for (int row = 0; row < ROWS; row++) {
        uint32_t stage = rows[row];
        int y = ROW_TOP + row * ROW_STEP;
        fprintf(f, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\"/>\n", PLOT_LEFT, y,
                PLOT_RIGHT - PLOT_LEFT, ROW_HEIGHT, row % 2 ? "#f4f4f4" : "#fafafa");
        fprintf(f, "<text class=\"stage\" x=\"10\" y=\"%d\">%s</text>\n", y + 15, boot_stage_name(stage));
        if (!t.stage_seen[stage])
            continue;
        if (t.entered_ms[stage] < 0) {
            fprintf(f, "<text x=\"%d\" y=\"%d\" fill=\"#555555\">seen, at no known time</text>\n",
                    PLOT_LEFT + 6, y + 15);
            continue;
        }
        int64_t left = t.left_ms[stage] >= t.entered_ms[stage] ? t.left_ms[stage] : span;
        double x0 = x_of(t.entered_ms[stage], span);
        double w = x_of(left, span) - x0;
        if (w < 3)
            w = 3;
        fprintf(f, "<rect class=\"bar\" x=\"%.1f\" y=\"%d\" width=\"%.1f\" height=\"%d\" fill=\"%s\">"
                   "<title>%s: %.1f s to %.1f s</title></rect>\n",
                x0, y + 2, w, ROW_HEIGHT - 4, stage_colours[stage], boot_stage_name(stage),
                static_cast<double>(t.entered_ms[stage]) / 1000.0, static_cast<double>(left) / 1000.0);
    }

    // The axis and its ticks.
    fprintf(f, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#000000\"/>\n", PLOT_LEFT, axis_y,
            PLOT_RIGHT, axis_y);
    int64_t step = tick_step(span);
    for (int64_t ms = 0; ms <= span; ms += step) {
        double x = x_of(ms, span);
        fprintf(f, "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#000000\"/>\n", x, axis_y, x,
                axis_y + 5);
        fprintf(f, "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\" font-size=\"11\">%g s</text>\n", x,
                axis_y + 18, static_cast<double>(ms) / 1000.0);
    }

    // Errors and panics: a line across the stages at their time, the first of each kind named.
    bool named[MARK_GUEST_PANIC + 1] = {};
    int label_row = 0;
    for (int i = 0; i < t.mark_count; i++) {
        const timeline_mark &m = t.marks[i];
        if (m.ms < 0)
            continue;
        double x = x_of(m.ms, span);
        bool severe = m.kind != MARK_ERROR;
        fprintf(f, "<line class=\"mark\" x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"%s\" "
                   "stroke-width=\"%d\"><title>", x, ROW_TOP - 6, x, axis_y, mark_colour(m.kind), severe ? 2 : 1);
        markup_escape(f, m.text);
        fprintf(f, "</title></line>\n");
        if (!named[m.kind]) {
            named[m.kind] = true;
            char label[96];
            size_t n = strnlen(m.text, sizeof(label) - 1);
            memcpy(label, m.text, n);
            label[n] = '\0';
            bool right = x > (PLOT_LEFT + PLOT_RIGHT) / 2;
            fprintf(f, "<text x=\"%.1f\" y=\"%d\" fill=\"%s\" font-size=\"11\" text-anchor=\"%s\">",
                    right ? x - 4 : x + 4, axis_y + 34 + 14 * label_row++, mark_colour(m.kind),
                    right ? "end" : "start");
            static const char *const kind_names[] = {"error:", "panic:", "cause:", "panic (pvpanic):"};
            fprintf(f, "%s ", kind_names[m.kind]);
            markup_escape(f, label);
            fprintf(f, "</text>\n");
        }
    }

    int timeless = 0;
    for (int i = 0; i < t.mark_count; i++)
        timeless += t.marks[i].ms < 0;
    if (timeless > 0)
        fprintf(f, "<text x=\"%d\" y=\"%d\" font-size=\"12\" fill=\"#d00000\" text-anchor=\"end\">%d error "
                   "line%s at no known time</text>\n", PLOT_RIGHT, height - 12, timeless, timeless == 1 ? "" : "s");
    fprintf(f, "<text x=\"10\" y=\"%d\" font-size=\"12\">End: ", height - 12);
    markup_escape(f, v.end_reason[0] ? v.end_reason : "(not recorded)");
    fprintf(f, "</text>\n");
    fprintf(f, "</svg>\n");
}
