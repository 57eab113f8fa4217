// libFuzzer target: serial console bytes through the classifier, its views and the boot verdict.
#include "report.h"
#include "serial_parser.h"

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Empty input reads /dev/null instead, since fmemopen may refuse a buffer of zero bytes.
    FILE *in = size ? fmemopen(const_cast<uint8_t *>(data), size, "r") : fopen("/dev/null", "r");
    if (!in)
        return 0;
    static serial_summary summary;
    serial_parse_stream(in, &summary);
    fclose(in);
    boot_analysis analysis;
    report_derive_analysis(&summary, true, &analysis);
    FILE *out = fopen("/dev/null", "w");
    if (out) {
        serial_print_text(&summary, out);
        serial_print_stages(&summary, out);
        for (int i = 0; i < summary.error_count; i++)
            json_escape(out, summary.error_lines[i]);
        fclose(out);
    }
    // The views and the loop over error_lines still read the summary, so it is released last.
    // Being static, the same object serves the next run.
    serial_free_summary(&summary);
    return 0;
}
