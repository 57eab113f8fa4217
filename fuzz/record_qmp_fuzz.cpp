// libFuzzer target: bytes as QEMU's side of the QMP socket, cut into lines in pieces of a size the
// first byte picks, each line parsed as a QMP message.
#include "qmp.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    size_t piece = 1 + data[0] % 64;
    const char *text = reinterpret_cast<const char *>(data + 1);
    size_t len = size - 1;
    qmp_reader reader = {};
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < len; pos += piece)
        qmp_reader_feed(&reader, text + pos, len - pos < piece ? len - pos : piece, &lines);
    lines.push_back(std::string(text, len));   // the whole input as one line too
    for (const std::string &line : lines) {
        qmp_message m;
        std::string why;
        qmp_parse_line(line, &m, &why);
    }
    return 0;
}
