#include "status.h"

#include <cstdio>

#include "text_copy.h"

std::atomic<uint32_t> g_current_progress{TARN_PROGRESS_IDLE};
std::atomic<int> g_cur_process_result{0};
char g_cur_process_type[64] = "";
char g_cur_process_diskname[64] = "";
char g_cur_server_token[64] = "";

uint32_t tarnwick_progress_percent(uint32_t progress)
{
    return (progress * 100 / 2) / 31;
}

void tarnwick_status_begin(const char *type, const char *diskname)
{
    snprintf(g_cur_process_type, sizeof(g_cur_process_type), "%s", type);
    g_current_progress.store(1);
    g_cur_process_result.store(0);
    tarn_copy_cut(g_cur_process_diskname, diskname, 62);
}

void tarnwick_status_end(int failed)
{
    if (failed)
        g_cur_process_result.store(1);
    g_current_progress.store(TARN_PROGRESS_IDLE);
}
