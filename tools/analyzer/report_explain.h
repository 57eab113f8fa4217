#pragma once
// The one sentence of a report that tells a person what happened in a recorded boot.
#include "boot_timeline.h"
#include "report.h"

#include <cstddef>

// Writes the sentence, without a final full stop, into out (size bytes). serial may be null
// when has_serial is false.
void report_explain(const boot_analysis &analysis, const serial_summary *serial, bool has_serial,
                    const boot_timeline &timeline, char *out, size_t size);

// A console line as it is quoted: without the kernel's time stamp in front, cut to about 100
// characters. Exposed for the tests.
void report_quote_line(const char *line, char *out, size_t size);
