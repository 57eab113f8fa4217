#pragma once
// The window's worker thread: hands install and update to the engine and watches them until the
// engine is idle again, or runs the package's worker script for the non-destructive install. It
// never touches a widget; progress and results go to the window through thread_event.
#include <QThread>
#include <atomic>
#include <cstdint>

class MyQThread : public QThread {
    Q_OBJECT

public:
    explicit MyQThread(QObject *parent = nullptr) : QThread(parent) {}

    uint64_t reserve_space = 0;
    int disk_index = -1;
    int run_type = 0;        // 1 install, 2 update, 3 non-destructive install, 4 persistence file
    int secure_boot = 0;     // install, update and non-destructive install
    int align_4kb = 0;
    int fs_type = 0;
    int cluster_sectors = 0;
    std::atomic<bool> busy{false};
    // Persistence file: the ISO's path on the data partition (UTF-8) and the file's size.
    char persist_iso[1025] = "";
    int persist_mib = 0;
    // Why the last job failed, in the engine's or the worker script's words; set before its final
    // event and read by the window when the event arrives.
    char fail_reason[512] = "";

signals:
    // msg 1: percentage; 2, 3: install / update ended with result 0 or 1; 4: non-destructive
    // install ended with the worker script's exit status; 5: the persistence file's job ended
    // with result 0 or 1.
    void thread_event(int msg, int data);

protected:
    void run() override;

private:
    void install_run();
    void update_run();
    void install_nondestr_run();
    void persist_run();
    // Sends the request; on "success" polls the engine every 50 ms until it is idle. Returns the
    // result: 0 success, 1 failure.
    int run_engine_job(const char *request, const char *reply_format);
};
