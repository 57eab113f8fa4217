// libFuzzer target: bytes as QEMU's log output through the trace conversion, and as the serial
// console through the watcher and the menu choice, in pieces of a size the first byte picks.
#include "menu_choice.h"
#include "serial_watch.h"
#include "trace_convert.h"

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    size_t piece = 1 + data[0] % 64;
    const char *text = reinterpret_cast<const char *>(data + 1);
    size_t len = size - 1;

    trace_converter conv;
    FILE *sink = fopen("/dev/null", "w");
    if (trace_convert_open(&conv, "/dev/null", sink) == 0) {
        for (size_t pos = 0; pos < len; pos += piece)
            trace_convert_feed(&conv, text + pos, len - pos < piece ? len - pos : piece);
        trace_convert_close(&conv);
    }
    if (sink)
        fclose(sink);

    serial_watch watch;
    serial_watch_init(&watch);
    menu_choice menu;
    menu_choice_init(&menu, "/distros/beta.iso");
    long long now = 0;
    for (size_t pos = 0; pos < len; pos += piece) {
        serial_watch_feed(&watch, text + pos, len - pos < piece ? len - pos : piece);
        std::string keys;
        menu_choice_step(&menu, watch, now, &keys);
        now += 700;
    }
    return 0;
}
