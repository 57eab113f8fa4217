/*
 * Holds the state of the one running job: begin marks it busy, end publishes the outcome, and
 * waiters sleep on a condition variable until progress returns to idle.
 */
#include "status.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "text_copy.h"

std::atomic<uint32_t> g_current_progress{TARN_PROGRESS_IDLE};
std::atomic<int> g_cur_process_result{0};
char g_cur_process_type[64] = "";
char g_cur_process_diskname[64] = "";
char g_cur_server_token[64] = "";

namespace {

// Wakes the waiters of tarnwick_status_wait_idle; the progress itself stays a lock-free atomic.
std::mutex g_status_end_mutex;
std::condition_variable g_status_end_cv;

} // namespace

uint32_t tarnwick_progress_percent(uint32_t progress)
{
    // 31 gives 1550 / 31 = 50, and the idle value 62 gives 3100 / 31 = 100.
    return (progress * 100 / 2) / 31;
}

void tarnwick_status_begin(const char *type, const char *diskname)
{
    snprintf(g_cur_process_type, sizeof(g_cur_process_type), "%s", type);
    // Progress leaves 62 before the result is cleared, so a reader does not take the cleared
    // result for the last job's outcome.
    g_current_progress.store(1);
    g_cur_process_result.store(0);
    tarn_copy_cut(g_cur_process_diskname, diskname, 62);
}

void tarnwick_status_end(int failed)
{
    if (failed)
        g_cur_process_result.store(1);
    {
        // Storing under the mutex keeps a waiter from missing the wake-up between testing the
        // progress and falling asleep.
        std::lock_guard<std::mutex> lock(g_status_end_mutex);
        g_current_progress.store(TARN_PROGRESS_IDLE);
    }
    g_status_end_cv.notify_all();
}

int tarnwick_status_wait_idle(long timeout_ms)
{
    // A negative timeout counts as 0, which just tests the current state.
    std::unique_lock<std::mutex> lock(g_status_end_mutex);
    return g_status_end_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                                    [] { return g_current_progress.load() == TARN_PROGRESS_IDLE; })
               ? 1
               : 0;
}
