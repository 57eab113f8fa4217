// libFuzzer target: env.txt bytes through the environment reader; every key and value is then
// escaped as JSON and the result checked to be one valid JSON string literal.
#include "json_string_check.h"
#include "report.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void check_json_string(const char *text)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    if (!f)
        return;
    json_escape(f, text);
    fclose(f);
    bool valid = analyzer_test::is_json_string(std::string(buf, len));
    free(buf);
    if (!valid)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *in = size ? fmemopen(const_cast<uint8_t *>(data), size, "r") : fopen("/dev/null", "r");
    if (!in)
        return 0;
    static env_entry entries[ENV_MAX_ENTRIES];
    int n = report_read_env(in, entries);
    fclose(in);
    if (n < 0 || n > ENV_MAX_ENTRIES)
        abort();
    for (int i = 0; i < n; i++) {
        if (entries[i].key[0] == '\0' || strchr(entries[i].key, ':'))
            abort();
        check_json_string(entries[i].key);
        check_json_string(entries[i].value);
    }
    return 0;
}
