// libFuzzer target: one untrusted request text through the engine's dispatcher, with an empty disk
// table, as the window would send it: the JSON reader, the method table, the getters and the
// replies. A refresh would read the machine's real disks on every run, so those requests are
// passed over; every other method is served (install, update and clean find no disk).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "disk.h"
#include "dispatcher.h"
#include "log.h"
#include "settings.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    tarnwick_log_init("/dev/null");
    snprintf(g_ini_file, sizeof(g_ini_file), "/tmp/tarnwick-request-fuzz-%d.ini", static_cast<int>(getpid()));
    tarnwick_disk_list_alloc();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str(); // the request ends at its first NUL, as a C string does
    if (text.find("refresh_device") != std::string::npos)
        return 0;
    char reply[256] = "";
    tarnwick_func_handler(text.c_str(), reply);
    if (strnlen(reply, sizeof(reply)) == sizeof(reply))
        abort(); // a reply must always end inside its buffer
    return 0;
}
