// Runs one request of the engine on one block device, in a process of its own, so that a test can
// load the fault library into it or kill it at any moment. The device is probed into a disk record
// first, as a refresh of the window does; the request is then sent through the dispatcher and the
// job polled to its end, as the window's worker thread does.
// Usage: fault_driver PACKAGE_DIR LOG_FILE DEVICE_NAME REQUEST_JSON
// Prints "reply: <reply>" and, for a job, "percent: <get_percent reply>"; exits 0 when the engine
// said success for the request and the job, 1 when it said anything else, 2 on wrong usage.
// With TARN_DRIVER_PAUSE=PATH it creates PATH.ready after the probe and waits until PATH exists
// before it sends the request (the test changes the device in between).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "disk.h"
#include "dispatcher.h"
#include "log.h"
#include "startup.h"
#include "status.h"

namespace {

std::string call(const std::string &request)
{
    char reply[256] = "";
    tarnwick_func_handler(request.c_str(), reply);
    return reply;
}

void pause_if_asked()
{
    const char *pause = getenv("TARN_DRIVER_PAUSE");
    if (!pause)
        return;
    std::string ready = std::string(pause) + ".ready";
    FILE *f = fopen(ready.c_str(), "w");
    if (f)
        fclose(f);
    for (int i = 0; i < 6000 && access(pause, F_OK) != 0; i++)
        usleep(10000);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s PACKAGE_DIR LOG_FILE DEVICE_NAME REQUEST_JSON\n", argv[0]);
        return 2;
    }
    if (chdir(argv[1]) != 0) {
        perror(argv[1]);
        return 2;
    }
    tarnwick_log_init(argv[2]);
    tarnwick_load_mbr_template("boot/boot.img");
    if (tarnwick_disk_list_alloc() != 0)
        return 2;
    tarnwick_get_disk_info(argv[3], &g_disk_list[0]);
    g_disk_num = 1;
    pause_if_asked();

    std::string reply = call(argv[4]);
    printf("reply: %s\n", reply.c_str());
    fflush(stdout);
    bool ok = reply.find("success") != std::string::npos;
    std::string request = argv[4];
    bool job = request.find("\"install\"") != std::string::npos || request.find("\"update\"") != std::string::npos;
    if (ok && job) {
        while (g_current_progress.load() != TARN_PROGRESS_IDLE)
            usleep(2000);
        std::string percent = call("{\"method\":\"get_percent\"}");
        printf("percent: %s\n", percent.c_str());
        ok = percent.find("\"result\":\"success\"") != std::string::npos;
    }
    return ok ? 0 : 1;
}
