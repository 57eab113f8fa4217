// The prologue every writing request shares, and the hand-over of an opened disk to its job.
#include "request.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "dispatcher.h"
#include "fail_reason.h"
#include "log.h"
#include "status.h"

int tarnwick_request_begin(tarn_json_node *members, tarnwick_request *req)
{
    req->members = members;
    req->disk_name = nullptr;
    req->missing = 0;
    // Tested before the reason is cleared, so a refused request does not wipe the reason kept for
    // the running job.
    if (g_current_progress.load() != TARN_PROGRESS_IDLE) {
        tarnwick_reply_result("busy");
        return 1;
    }
    tarnwick_reason_clear();
    // A missing disk is only marked here, not replied to; the caller still has to ask
    // tarnwick_request_incomplete.
    req->disk_name = tarnwick_request_string(req, "disk");
    return 0;
}

const char *tarnwick_request_string(tarnwick_request *req, const char *key)
{
    const char *text = tarn_json_get_string_ex(req->members, key);
    if (!text)
        req->missing = 1;
    return text;
}

// A returned 0 may be a real value; only req->missing tells it from an absent member.
uint32_t tarnwick_request_uint(tarnwick_request *req, const char *key)
{
    uint32_t value = 0;
    if (tarn_json_get_uint(req->members, key, &value) != 0) {
        req->missing = 1;
        return 0;
    }
    return value;
}

uint32_t tarnwick_request_optional_uint(const tarnwick_request *req, const char *key, uint32_t fallback)
{
    uint32_t value = 0;
    // Leaves req->missing alone, so an absent optional member never makes the request incomplete.
    return tarn_json_get_uint(req->members, key, &value) == 0 ? value : fallback;
}

// Call it once after the last required read: several missing members then get a single reply.
int tarnwick_request_incomplete(const tarnwick_request *req)
{
    if (!req->missing)
        return 0;
    tarnwick_reply_result("invalidfmt");
    return 1;
}

tarnwick_disk *tarnwick_request_disk(const tarnwick_request *req)
{
    // disk_name may be null until tarnwick_request_incomplete has returned 0, so that check comes
    // first.
    tarnwick_disk *disk = tarnwick_find_disk(req->disk_name);
    if (!disk)
        tarnwick_reply_result("notfound");
    return disk;
}

int tarnwick_request_disk_present(const tarnwick_disk *disk)
{
    if (tarnwick_disk_still_present(disk))
        return 1;
    tarnwick_reply_result("notfound");
    return 0;
}

int tarnwick_request_refuse(const char *word)
{
    tarnwick_reply_result(word);
    return 0;
}

tarnwick_disk *tarnwick_find_disk(const char *name)
{
    int i = tarnwick_disk_table_find(name);
    // Index 0 is a hit too. The pointer leads into the table itself, not to a copy.
    if (i >= 0)
        return &g_disk_list[i];
    tarnwick_fail("disk %s not found", name);
    return nullptr;
}

int tarnwick_disk_still_present(const tarnwick_disk *disk)
{
    char sys_path[128];
    snprintf(sys_path, sizeof(sys_path), "/sys/block/%s", disk->disk_name);
    if (access(sys_path, F_OK) == 0)
        return 1;
    tarnwick_syslog(1, "File %s not exist anymore\n", sys_path);
    tarnwick_fail("disk %s has gone away", disk->disk_name);
    return 0;
}

void tarnwick_launch_worker(const char *type, const tarnwick_disk *disk, int fd, const tarnwick_thread_data &params,
                            void *(*fn)(void *))
{
    tarnwick_syslog(2, "start %s thread %s ...\n", type, disk->disk_model);
    tarnwick_thread_data *data = static_cast<tarnwick_thread_data *>(calloc(1, sizeof(tarnwick_thread_data)));
    if (!data) {
        tarnwick_decode_ahead_drop(params.decode);
        free(params.edges_at_open);
        close(fd);
        tarnwick_fail("no memory to start the %s: %s", type, strerror(errno));
        tarnwick_reply_result("failed");
        return;
    }
    *data = params;
    data->fd = fd;
    data->disk = *disk;
    tarnwick_status_begin(type, data->disk.disk_name);
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t tid;
        rc = pthread_create(&tid, &attr, fn, data);
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        // The engine was marked busy already: it goes back to idle, with the failure as result.
        tarnwick_fail("the %s could not be started: %s", type, strerror(rc));
        tarnwick_worker_end(data, fd, 1, nullptr);
        tarnwick_reply_result("failed");
        return;
    }
    tarnwick_reply_result("success");
}
