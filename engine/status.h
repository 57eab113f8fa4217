#pragma once
// Process-wide status of the engine's worker. The worker thread writes progress and result; the
// dispatcher and the window's poller read them without a lock, so both are atomics. The worker sets
// the result before it sets progress 62, and a reader that sees 62 therefore reads the final result.
#include <atomic>
#include <cstdint>

const uint32_t TARN_PROGRESS_IDLE = 62;

extern std::atomic<uint32_t> g_current_progress; // 1..61 busy, 62 idle or finished
extern std::atomic<int> g_cur_process_result;    // 0 success or running, 1 failed
extern char g_cur_process_type[64];              // "install", "update" or "persist"; empty before the first worker
extern char g_cur_process_diskname[64];
extern char g_cur_server_token[64];              // never set: always empty

// Percentage shown to users: progress * 100 / 62, truncated.
uint32_t tarnwick_progress_percent(uint32_t progress);

// Marks the engine busy for a new worker: type, progress 1, result 0, disk name, in that order.
void tarnwick_status_begin(const char *type, const char *diskname);
// Ends a worker: result first (when failed), then progress 62.
void tarnwick_status_end(int failed);
// Waits until the engine is idle (progress 62) or timeout_ms have passed, whichever comes first:
// a poller that shows the progress ends its wait when the worker ends, not after its interval.
// 1 when the engine is idle, 0 when the time ran out.
int tarnwick_status_wait_idle(long timeout_ms);
