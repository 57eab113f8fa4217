#pragma once
// Running one request that changes a disk: the install and the update start an engine worker and
// are followed until it ends; the clean runs inside the request. Stopping signals are held back
// meanwhile, as the installer window refuses to close while a job runs: a disk left half-written
// cannot boot and may not even show its partitions.
#include "session.h"

struct inst_job {
    const char *verb;    // "install", "update", "clean"
    const char *disk;    // kernel name
    const char *request; // the engine request
    const char *fs;      // file system of partition 1, for the progress ("exFAT", "NTFS")
    // The step a percentage stands for, for a job whose steps are not an install's (persist);
    // null: the install's steps.
    const char *(*step_name)(int percent) = nullptr;
};

// Sends the request of a worker job (install, update, persist), shows its progress until the engine is
// idle again, and rebuilds the disk table. Returns 0 when the engine reports success, else 1 after
// printing the engine's reason.
int inst_run_worker_job(inst_session *s, const inst_job &job);
// Sends a request that runs within it (clean) and rebuilds the disk table; 0 on success,
// else 1 with the reason.
int inst_run_clean_request(inst_session *s, const inst_job &job);
// Says why a job failed: the reason and the log's path as text on standard error, or as the
// result line with --json.
void inst_report_failure(const inst_session *s, const char *verb, const char *disk, const char *why);
// The result line of --json for a job that succeeded (nothing in text mode).
void inst_report_success_json(const inst_session *s, const char *verb, const char *disk);
