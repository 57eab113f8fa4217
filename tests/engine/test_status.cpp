// The engine status's wait for the end of a worker: it returns as soon as the worker has ended,
// not when its time runs out, and it runs out while a worker is busy.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "status.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

TEST(StatusWait, EndsWhenTheWorkerEnds)
{
    struct Case {
        const char *what;
        bool end_from_thread;  // a worker thread ends while the wait runs
        bool busy;             // the engine is busy when the wait begins
        long timeout_ms;
        int expected;
    } cases[] = {
        {"idle already", false, false, 60000, 1},
        {"worker ends during the wait", true, true, 60000, 1},
        {"worker still busy when the time runs out", false, true, 20, 0},
    };
    for (const Case &c : cases) {
        if (c.busy)
            tarnwick_status_begin("install", "loop9");
        std::thread worker;
        if (c.end_from_thread)
            worker = std::thread([] { tarnwick_status_end(0); });
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(tarnwick_status_wait_idle(c.timeout_ms), c.expected) << c.what;
        // A wait that ended with the worker is far shorter than its minute.
        if (c.expected == 1) {
            EXPECT_LT(seconds_since(t0), 30.0) << c.what;
        }
        if (worker.joinable())
            worker.join();
        tarnwick_status_end(0);
    }
}
