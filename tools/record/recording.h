#pragma once
// One recorded boot: checks, QEMU's run with its serial console and trace log, the log directory.
#include "record_options.h"

#include <string>
#include <vector>

struct recording_result {
    bool recorded;           // the log directory holds a whole recording
    bool interrupted;        // stopped by a signal to the recorder: whole up to that point
    bool qemu_started;       // QEMU ran, so qemu.log holds what it said
    std::string stop_reason; // why the guest was stopped, or why nothing was recorded
    double seconds;          // how long the guest ran
    std::vector<std::string> menu_titles;   // with list_menu: the boot menu's entries
    int menus_followed;      // menus after the chosen entry that got Enter (an ISO's own menu)
};

// Runs the whole recording. Refusals (missing QEMU or firmware, unreadable target, a log
// directory in use) return before anything is started or written, with recorded false.
recording_result recording_run(const record_options &opts);
