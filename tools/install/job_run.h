#pragma once
// Running one request that changes a disk: the install and the update start an engine worker and
// are followed until it ends; the clean runs inside the request. Stopping signals are held back
// meanwhile, as the installer window refuses to close while a job runs: a disk left half-written
// cannot boot and may not even show its partitions.
#include "session.h"

// Sends the request of a worker job (verb "install" or "update"), shows its progress until the
// engine is idle again, and rebuilds the disk table. Returns 0 when the engine reports success,
// else 1 after printing the reason.
int inst_run_worker_job(inst_session *s, const char *verb, const char *disk, const char *request);
// Sends the clean request and rebuilds the disk table; 0 on success, else 1 with the reason.
int inst_run_clean_request(inst_session *s, const char *disk, const char *request);
