/*
 * Hands one install request to tarnwick_run_logged as a fixed argument list and environment, then
 * passes the script's status back.
 */
#include "script_runner.h"

#include <cstdio>

#include "frontend.h"

int tarnwick_run_worker_script(const char *disk_name, int secure_boot, char *why, size_t why_len)
{
    char name[32];
    snprintf(name, sizeof(name), "%s", disk_name);
    const char *const argv[] = {"/bin/sh", "./tool/TarnwickWorker.sh", "-i", "-n", name, nullptr};
    const char *const env[] = {secure_boot ? "TARNWICK_SECURE_BOOT=1" : "TARNWICK_SECURE_BOOT=0", nullptr};
    tarnwick_run_opts opts = {"y\n", env, -1};
    int status = tarnwick_run_logged(argv, opts, why, why_len);
    // A negative status becomes 1; zero and positive values pass through unchanged.
    return status < 0 ? 1 : status;
}
