// libFuzzer target: bytes as a console (serial.log) and as the recorder's events.txt, split at the
// first NUL byte, through the timeline reader, the sentence, timeline.svg and report.html.
#include "boot_timeline.h"
#include "report_explain.h"
#include "report_markup.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    const char *nul = static_cast<const char *>(memchr(text, '\0', size));
    // With 10 bytes and the NUL at index 4, the console gets 4 bytes and the events get 10 - 4 - 1
    // = 5. Without a NUL everything is console and there are no events.
    size_t serial_len = nul ? static_cast<size_t>(nul - text) : size;
    size_t events_len = nul ? size - serial_len - 1 : 0;
    // Zeroed, so that the later steps find empty records instead of leftover bytes when a stream
    // cannot be opened.
    boot_timeline *t = static_cast<boot_timeline *>(calloc(1, sizeof(boot_timeline)));
    serial_summary *s = static_cast<serial_summary *>(calloc(1, sizeof(serial_summary)));
    if (!t || !s) {
        free(t);
        free(s);
        return 0;
    }
    FILE *serial = fmemopen(const_cast<char *>(text), serial_len > 0 ? serial_len : 1, "r");
    if (serial) {
        serial_parse_stream(serial, s);
        // The parser has consumed the stream and the timeline reads the same bytes, so it has to
        // start over.
        rewind(serial);
        timeline_read("/nonexistent-log-dir", serial, t);
        fclose(serial);
    }
    if (events_len > 0) {
        FILE *events = fmemopen(const_cast<char *>(nul + 1), events_len, "r");
        if (events) {
            timeline_read_events(events, t);
            fclose(events);
        }
    }
    boot_analysis a;
    report_derive_analysis(s, true, &a);
    char sentence[512];
    report_explain(a, s, true, *t, sentence, sizeof(sentence));
    FILE *sink = fopen("/dev/null", "w");
    if (sink) {
        // The view is built from pointers to a, s and t, so the frees below have to come after
        // both writers.
        report_view v = {&a, s, t, boot_stage_name(s->final_stage), sentence, t->end_reason, "/nonexistent-log-dir"};
        report_write_svg(sink, v, true);
        report_write_html(sink, v);
        fclose(sink);
    }
    serial_free_summary(s);
    free(s);
    free(t);
    return 0;
}
