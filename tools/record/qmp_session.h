#pragma once
// The recorder's QMP connection to the QEMU it runs: capabilities, the events that tell of a panic
// (GUEST_PANICKED from the pvpanic device), a power-off or a reset, and screenshots of the guest's
// screen (screendump) written into the log directory. Every event and screenshot is noted in
// events.txt as "MS KIND DETAIL".
#include "qmp.h"

#include <cstdio>
#include <map>
#include <string>

struct qmp_session {
    int fd;                     // -1 once closed
    qmp_reader reader;
    bool ready;                 // capabilities negotiated
    std::string failure;        // why the connection was given up, "" while it works
    std::string shot_dir;       // absolute log directory, where QEMU writes the screenshots
    unsigned shots;             // screenshots asked for so far
    std::map<std::string, std::string> pending;   // command id -> screenshot file name
    unsigned shots_taken;
    std::string last_shot;      // file name of the last screenshot taken
    bool guest_panicked;
    long long panic_ms;
    bool shutdown;              // SHUTDOWN arrived
    std::string shutdown_reason;
    bool resets;                // a RESET arrived
    FILE *events;               // events.txt, may be null
};

void qmp_session_init(qmp_session *s, int fd, const std::string &shot_dir, FILE *events);
// Reads what QEMU sent and acts on it; ms is the recording's clock. Call when fd is readable.
void qmp_session_read(qmp_session *s, long long ms);
// Asks for a screenshot named after why ("kernel_init", "end"); returns its command id, or "" when
// the connection is not ready.
std::string qmp_session_screenshot(qmp_session *s, const std::string &why, long long ms);
// True while the screenshot of that id has been asked for and not answered.
bool qmp_session_waiting(const qmp_session &s, const std::string &id);
void qmp_session_close(qmp_session *s);

// One "MS KIND DETAIL" line of events.txt; control characters in detail become "?".
void event_note(FILE *events, long long ms, const std::string &kind, const std::string &detail);
