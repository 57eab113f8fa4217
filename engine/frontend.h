#pragma once
// What a front end of the installer (the window, tarnwick-install) may use of the engine, in one
// header. A front end hands install, update and clean to the dispatcher as requests; it reads the
// disk table, the status and the settings directly, and changes the disk table only through the
// calls of disk.h (tarnwick_disk_list_alloc and _free, tarnwick_disk_table_refresh and _add),
// never by writing g_disk_list or g_disk_num itself.
#include <pthread.h>

#include "disk.h"          // the disk table and its records
#include "disk_contents.h" // what is on a disk, for the confirmations
#include "fail_reason.h"   // why the last job or request failed
#include "install_rules.h" // the rules an install's choices must meet
#include "job_meter.h"     // the step, rate and time left of a running job
#include "json.h"          // reading the dispatcher's replies
#include "log.h"
#include "next_steps.h"    // what the user does after a job
#include "run_logged.h"    // the package's worker script
#include "settings.h"
#include "startup.h"
#include "status.h"

// The engine's entry point: a JSON request in, a JSON reply of at most 255 bytes out (the reply
// buffer must hold 256). Requests are served one at a time under g_api_mutex, which a front end
// also holds while it changes the settings.
extern pthread_mutex_t g_api_mutex;
void tarnwick_func_handler(const char *request, char *reply);

// Version text of the package in the current directory ("tarnwick/version"), or "".
const char *tarnwick_get_local_version(void);

// Frees the buffers of the decoded boot images (at program end, with no job running).
void tarnwick_boot_images_release(void);
