// The worker thread's three jobs.
#include "worker_thread.h"

#include <cstdio>
#include <cstring>

#include "frontend.h"
#include "script_runner.h"

namespace {

// Appends "name":"value", or "name":value for numbers, as the install request lists them.
void append_string(char *buf, size_t size, const char *name, const char *value)
{
    // Writing starts at the present terminator, so buf must already hold a string; size - len
    // counts the terminator, and text that does not fit is cut off.
    size_t len = strlen(buf);
    snprintf(buf + len, size - len, "\"%s\":\"%s\",", name, value);
}

void append_number(char *buf, size_t size, const char *name, unsigned value)
{
    size_t len = strlen(buf);
    snprintf(buf + len, size - len, "\"%s\":%u,", name, value);
}

// The last comma of the request becomes its closing brace.
void close_object(char *buf)
{
    size_t len = strlen(buf);
    // The object {"a":1, becomes {"a":1} in place, while a lone { has no comma and is left as it
    // is.
    if (len > 0 && buf[len - 1] == ',')
        buf[len - 1] = '}';
}

} // namespace

void MyQThread::run()
{
    fail_reason[0] = '\0';
    switch (run_type) {
    case 1:
        install_run();
        break;
    case 2:
        update_run();
        break;
    case 3:
        install_nondestr_run();
        break;
    case 4:
        persist_run();
        break;
    default:
        break;
    }
}

int MyQThread::run_engine_job(const char *request, const char *reply_format)
{
    char reply[256];
    reply[0] = '\0';
    tarnwick_func_handler(request, reply);
    tarnwick_syslog(1, reply_format, reply);
    // "success" here means only that the request was accepted; how the job ended is known later,
    // from g_cur_process_result.
    if (!strstr(reply, "success")) {
        tarnwick_reason_get(fail_reason, sizeof(fail_reason));
        // An empty reason falls back to the raw reply, or to "no reply", so the failure box has
        // something to say.
        if (!fail_reason[0])
            snprintf(fail_reason, sizeof(fail_reason), "the engine refused the request: %s", reply[0] ? reply : "no reply");
        return 1;
    }
    for (;;) {
        int percent = static_cast<int>(tarnwick_progress_percent(g_current_progress.load()));
        // Sent on every poll, changed or not, and before the test below, so the window also
        // receives the final 100.
        emit thread_event(1, percent);
        if (percent >= 100)
            break;
        msleep(50);
    }
    // Read only after the loop has seen 100 percent, when the job has ended; any nonzero result
    // becomes 1, with the engine's reason fetched for the window.
    if (g_cur_process_result.load() == 0)
        return 0;
    tarnwick_reason_get(fail_reason, sizeof(fail_reason));
    return 1;
}

void MyQThread::install_run()
{
    tarnwick_syslog(1, "install run %d ...\n", disk_index);
    char space[32];
    snprintf(space, sizeof(space), "%llu", static_cast<unsigned long long>(reserve_space));
    // The settings are changed on the window's thread under the request lock.
    pthread_mutex_lock(&g_api_mutex);
    unsigned part_style = g_cur_part_style;
    pthread_mutex_unlock(&g_api_mutex);

    // The opening brace gives the helpers a string to extend. Each leaves a trailing comma, as in
    // {"method":"install", so close_object() must come after the last field.
    char request[1024] = "{";
    append_string(request, sizeof(request), "method", "install");
    append_string(request, sizeof(request), "disk", g_disk_list[disk_index].disk_name);
    // The reserve travels in bytes and as a quoted string, unlike the plain numbers after it.
    append_string(request, sizeof(request), "reserve_space", space);
    append_number(request, sizeof(request), "partstyle", part_style);
    append_number(request, sizeof(request), "secure_boot", static_cast<unsigned>(secure_boot));
    append_number(request, sizeof(request), "align_4kb", static_cast<unsigned>(align_4kb));
    append_number(request, sizeof(request), "fs_type", static_cast<unsigned>(fs_type));
    append_number(request, sizeof(request), "cluster_sectors", static_cast<unsigned>(cluster_sectors));
    close_object(request);

    int result = run_engine_job(request, "func handler install <%s>\n");
    emit thread_event(2, result);
    // Dropped after the event is emitted, so job_running() refuses another job until the result is
    // on its way.
    busy = false;
}

void MyQThread::update_run()
{
    tarnwick_syslog(1, "install run %d ...\n", disk_index);
    char request[1024];
    // An update sends just the disk and the secure-boot choice; the layout and file system
    // settings belong to install requests.
    snprintf(request, sizeof(request), "{\"method\":\"update\",\"disk\":\"%s\",\"secure_boot\":%d}",
             g_disk_list[disk_index].disk_name, secure_boot);
    int result = run_engine_job(request, "func handler update <%s>\n");
    emit thread_event(3, result);
    busy = false;
}

void MyQThread::install_nondestr_run()
{
    tarnwick_syslog(1, "non-destructive install run %d ...\n", disk_index);
    char name[32];
    // The script gets its own copy of the name, at most 31 characters, rather than a pointer into
    // the disk table.
    snprintf(name, sizeof(name), "%s", g_disk_list[disk_index].disk_name);
    int status = tarnwick_run_worker_script(name, secure_boot, fail_reason, sizeof(fail_reason));
    if (status == 0)
        fail_reason[0] = '\0';
    // The script's exit status goes out unchanged, so a failure may be any nonzero value, not just
    // 1. No percentages are emitted for this job.
    emit thread_event(4, status);
    busy = false;
}

void MyQThread::persist_run()
{
    tarnwick_syslog(1, "persist run %d ...\n", disk_index);
    char request[1536];
    snprintf(request, sizeof(request), "{\"method\":\"persist\",\"disk\":\"%s\",\"iso\":\"%s\",\"size_mib\":%d}",
             g_disk_list[disk_index].disk_name, persist_iso, persist_mib);
    int result = run_engine_job(request, "func handler persist <%s>\n");
    emit thread_event(5, result);
    busy = false;
}
