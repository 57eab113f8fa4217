#pragma once
// What tarnwick-install sets up before a command runs, the way the installer window does: the root
// and package-directory checks, the log, the settings, the disk table and the first-sector template.
#include "args.h"
#include "frontend.h"

struct inst_session {
    tarnwick_package_place place;  // where the package was found
    char log_path[8192];   // absolute path of the log file, for messages to the user
    int template_loaded;   // boot/boot.img gave the first-sector template
    int json;              // --json: results and progress as JSON lines on standard output
    // Disks named with --device: kept in the table after every rebuild.
    char device_names[INST_MAX_DEVICES][32];
    int device_num;
};

// Root check and move into the package directory; prints the refusal and returns 1 when either
// fails (nothing is logged then), else 0 and where the package is.
int inst_enter_package(tarnwick_package_place *place);
// Log, start banner, settings, disk table, template. Returns 0, or 1 after printing why not, or 2
// when the log or the settings file cannot be used (nothing is logged then).
int inst_session_start(inst_session *s, const inst_args *args);
void inst_session_end(void);
// Puts the command line into the log, so that an entry tells which run wrote it.
void inst_log_command(int argc, char **argv);

// Rebuilds the disk table through the dispatcher (only while the engine is idle) and puts the
// --device disks back into it. Returns 0, or 1 when a --device disk cannot be added.
int inst_reload_disks(inst_session *s);
