// Installs onto (or updates) one block device through the dispatcher, as the window does, and
// prints the result: the driver of the install benchmark. The device need not be in the disk
// table (a loop device is filled into a record of its own, probed as the enumeration does).
// Usage: install_tool [--update] [--no-align] [--ntfs] PACKAGE_DIR DEVICE_NAME GPT(0|1) SECURE_BOOT(0|1)
//   --update    updates an installed disk (GPT is then ignored: the disk keeps its style)
//   --no-align  installs with "align_4kb" 0, so a GPT's partition 2 starts off the 4 KiB alignment
//   --ntfs      installs with NTFS on partition 1 ("fs_type" 1) instead of exFAT
//   --steps     prints what each step read from and wrote to the disk (the kernel's counters of
//               the device, sampled every 2 ms beside the engine's progress) and how long it took
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>
#include <unistd.h>

#include "disk.h"
#include "dispatcher.h"
#include "job_meter.h"
#include "log.h"
#include "startup.h"
#include "status.h"

namespace {

// Sectors read and written of /sys/block/NAME/stat (fields 3 and 7).
bool disk_counters(const char *name, unsigned long long *read, unsigned long long *written)
{
    char path[128];
    snprintf(path, sizeof(path), "/sys/block/%s/stat", name);
    FILE *f = fopen(path, "r");
    if (!f)
        return false;
    unsigned long long v[7];
    bool ok = fscanf(f, "%llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]) == 7;
    fclose(f);
    *read = v[2];
    *written = v[6];
    return ok;
}

double now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct step_io {
    unsigned long long read = 0, written = 0;
    double ms = 0;
};

// One row per step the job went through: probe and request (before the engine thread runs), then
// the engine's steps, each charged with the counters' growth since the sample before.
void print_steps(const char *name, const step_io *rows, const bool *seen, int count, const char *fs)
{
    unsigned long long r = 0, w = 0;
    for (int i = 0; i < count; i++) {
        if (!seen[i])
            continue;
        const char *label = i == 0 ? "probe and request (identity, table, mount checks)"
                                   : tarnwick_step_name(static_cast<tarnwick_step>(i - 1), fs);
        printf("step %-52s read %7llu KiB  written %7llu KiB  %6.0f ms\n", label, rows[i].read / 2,
               rows[i].written / 2, rows[i].ms);
        r += rows[i].read;
        w += rows[i].written;
    }
    printf("step %-52s read %7llu KiB  written %7llu KiB  (%s)\n", "all", r / 2, w / 2, name);
}

} // namespace

int main(int argc, char **argv)
{
    bool update = false, align = true, ntfs = false, steps = false;
    int first = 1;
    for (; first < argc && strncmp(argv[first], "--", 2) == 0; first++) {
        if (strcmp(argv[first], "--update") == 0)
            update = true;
        else if (strcmp(argv[first], "--no-align") == 0)
            align = false;
        else if (strcmp(argv[first], "--ntfs") == 0)
            ntfs = true;
        else if (strcmp(argv[first], "--steps") == 0)
            steps = true;
        else
            first = argc;
    }
    if (argc - first != 4) {
        fprintf(stderr, "usage: %s [--update] [--no-align] [--ntfs] PACKAGE_DIR DEVICE_NAME GPT SECURE_BOOT\n", argv[0]);
        return 2;
    }
    const char *const *a = argv + first;
    if (chdir(a[0]) != 0) {
        perror(a[0]);
        return 2;
    }
    tarnwick_log_init(getenv("TARN_INSTALL_TOOL_LOG") ? getenv("TARN_INSTALL_TOOL_LOG") : "/dev/null");
    tarnwick_load_mbr_template("boot/boot.img");
    if (tarnwick_disk_list_alloc() != 0)
        return 1;
    enum { kRows = TARN_STEP_DONE + 2 };
    step_io rows[kRows];
    bool seen[kRows] = {};
    unsigned long long r0 = 0, w0 = 0, r1 = 0, w1 = 0;
    double t0 = now_ms();
    bool counted = steps && disk_counters(a[1], &r0, &w0);
    tarnwick_get_disk_info(a[1], &g_disk_list[0]);
    g_disk_num = 1;
    std::string request = update ? std::string("{\"method\":\"update\",\"disk\":\"") + a[1] +
                                       "\",\"secure_boot\":" + a[3] + "}"
                                 : std::string("{\"method\":\"install\",\"disk\":\"") + a[1] +
                                       "\",\"reserve_space\":\"0\",\"partstyle\":" + a[2] +
                                       ",\"secure_boot\":" + a[3] + ",\"align_4kb\":" + (align ? "1" : "0") +
                                       (ntfs ? ",\"fs_type\":1" : "") + "}";
    const char *what = update ? "update" : "install";
    char reply[256] = "";
    tarnwick_func_handler(request.c_str(), reply);
    if (std::string(reply).find("success") == std::string::npos) {
        printf("%s refused: %s\n", what, reply);
        return 1;
    }
    if (!counted) {
        while (!tarnwick_status_wait_idle(1000)) {
        }
    } else {
        // The request's own checks ran before it returned: they are the first row.
        int row = 0;
        seen[0] = true;
        for (bool idle = false; !idle;) {
            idle = tarnwick_status_wait_idle(2) != 0;
            double t1 = now_ms();
            if (!disk_counters(a[1], &r1, &w1))
                break;
            rows[row].read += r1 - r0;
            rows[row].written += w1 - w0;
            rows[row].ms += t1 - t0;
            r0 = r1, w0 = w1, t0 = t1;
            int percent = static_cast<int>(tarnwick_progress_percent(g_current_progress.load()));
            row = 1 + static_cast<int>(tarnwick_step_of_percent(percent));
            seen[row] = true;
        }
    }
    int failed = g_cur_process_result.load();
    if (counted)
        print_steps(a[1], rows, seen, kRows, ntfs ? "NTFS" : "exFAT");
    printf("%s %s\n", what, failed ? "failed" : "success");
    return failed ? 1 : 0;
}
