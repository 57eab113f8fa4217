// libFuzzer target: QEMU simple-trace input through the trace reader, its stored events and its
// three views.
#include "trace_parser.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *in = size ? fmemopen(const_cast<uint8_t *>(data), size, "rb") : fopen("/dev/null", "rb");
    if (!in)
        return 0;
    static trace_summary summary;
    int rc = trace_parse_stream(in, &summary);
    fclose(in);
    if (rc != 0)
        return 0;
    FILE *out = fopen("/dev/null", "w");
    if (out) {
        trace_print_text(&summary, out);
        trace_print_json(&summary, out);
        trace_print_csv(&summary, out);
        fclose(out);
    }
    // Every stored event comes back whole: its argument bytes are all readable.
    trace_event e;
    unsigned sum = 0;
    for (size_t i = 0; trace_event_at(&summary, i, &e) == 0; i++)
        for (uint32_t k = 0; k < e.arg_len; k++)
            sum += e.args[k];
    if (sum == 0xFFFFFFFFu)
        fputc('\0', stderr);
    trace_free_summary(&summary);
    return 0;
}
