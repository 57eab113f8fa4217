// libFuzzer target: QEMU simple-trace input through the trace reader and its three views.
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
    trace_free_summary(&summary);
    return 0;
}
