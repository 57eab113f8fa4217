// persist: a persistence file for a live ISO of the data partition, made by the engine.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "frontend.h"
#include "job_run.h"
#include "persist.h"

int inst_run_persist(inst_session *s, const inst_args *args, int disk_index)
{
    const tarnwick_disk *d = &g_disk_list[disk_index];
    char name[32];
    snprintf(name, sizeof(name), "%s", d->disk_name);
    const char *iso = args->persist_iso;
    if (!d->installed) {
        inst_report_failure(s, "persist", name, "not a Tarnwick disk; nothing was written");
        return 1;
    }
    // The engine's requests carry no escapes: names with these characters, which exFAT and
    // Windows forbid anyway, cannot be named.
    if (strpbrk(iso, "\"\\") || tarnwick_persist_path(iso).empty()) {
        inst_report_failure(s, "persist", name, "ISO must be the path of an .iso file on the data partition, "
                                                "such as \"/Live ISOs/debian-live.iso\" (no . or .. folders, "
                                                "no \" or \\); nothing was written");
        return 1;
    }
    if (args->persist_mib < TARN_PERSIST_MIN_MIB || args->persist_mib > TARN_PERSIST_MAX_MIB) {
        char why[160];
        snprintf(why, sizeof(why), "a persistence file has %u MiB to %u GiB; nothing was written", TARN_PERSIST_MIN_MIB,
                 TARN_PERSIST_MAX_MIB / 1024);
        inst_report_failure(s, "persist", name, why);
        return 1;
    }
    std::string persist = tarnwick_persist_path(iso);
    if (!s->json) {
        inst_show_disk(d);
        printf("Making %s (%" PRIu64 " MiB) for %s on the data partition of %s; the files on it stay.\n",
               persist.c_str(), args->persist_mib, iso, d->disk_path);
        fflush(stdout);
    }
    char request[1536];
    snprintf(request, sizeof(request), "{\"method\":\"persist\",\"disk\":\"%s\",\"iso\":\"%s\",\"size_mib\":%" PRIu64 "}",
             name, iso, args->persist_mib);
    // The engine makes the file on its worker thread; its steps are shown as an install's are.
    inst_job job{"persist", name, request, nullptr};
    job.step_name = [](int percent) { return tarnwick_persist_step_name(tarnwick_persist_step_of_percent(percent)); };
    if (inst_run_worker_job(s, job) != 0)
        return 1;
    if (s->json)
        inst_report_success_json(s, "persist", name);
    else
        printf("%s is ready: the boot menu shows %s with \"live, with persistence\".\n", persist.c_str(), iso);
    return 0;
}
