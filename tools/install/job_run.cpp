#include "job_run.h"

#include <csignal>
#include <cstdio>
#include <cstring>

#include "engine_call.h"
#include "frontend.h"
#include "progress.h"
#include "text_out.h"

namespace {

volatile sig_atomic_t g_stop_signal = 0;

void note_stop_signal(int sig)
{
    g_stop_signal = sig;
}

const int kHeldSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Holds the stopping signals back for the lifetime of the object; SIGPIPE is ignored, so that a
// closed output pipe cannot end the program in the middle of a job either.
struct held_signals {
    struct sigaction old[4];
    struct sigaction old_pipe;
    held_signals()
    {
        g_stop_signal = 0;
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = note_stop_signal;
        sigemptyset(&sa.sa_mask);
        for (int i = 0; i < 4; i++)
            sigaction(kHeldSignals[i], &sa, &old[i]);
        struct sigaction ign;
        memset(&ign, 0, sizeof(ign));
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        sigaction(SIGPIPE, &ign, &old_pipe);
    }
    ~held_signals()
    {
        for (int i = 0; i < 4; i++)
            sigaction(kHeldSignals[i], &old[i], nullptr);
        sigaction(SIGPIPE, &old_pipe, nullptr);
    }
    held_signals(const held_signals &) = delete;
    held_signals &operator=(const held_signals &) = delete;
};

void warn_held_signal(const char *verb, const char *disk, int *warned)
{
    if (!g_stop_signal || *warned)
        return;
    *warned = 1;
    fprintf(stderr, "\ntarnwick-install: the %s of %s goes on until it is done; stopping now would leave the disk "
                    "half-written\n", verb, disk);
}

// The engine's own words for the failure when it logged one, else what its reply word means.
void report_engine_failure(const inst_session *s, const char *verb, const char *disk, const char *fallback)
{
    char why[512];
    tarnwick_reason_get(why, sizeof(why));
    inst_report_failure(s, verb, disk, why[0] ? why : fallback);
}

} // namespace

void inst_report_failure(const inst_session *s, const char *verb, const char *disk, const char *why)
{
    if (s->json) {
        printf("{\"result\":\"failed\",\"command\":");
        inst_json_string(stdout, verb);
        printf(",\"disk\":");
        inst_json_string(stdout, disk);
        printf(",\"reason\":");
        inst_json_string(stdout, why);
        printf(",\"log\":");
        inst_json_string(stdout, s->log_path);
        printf("}\n");
        fflush(stdout);
        return;
    }
    char text[512];
    inst_printable(text, sizeof(text), why);
    fprintf(stderr, "tarnwick-install: the %s of %s failed: %s\n", verb, disk, text);
    fprintf(stderr, "The details are in %s.\n", s->log_path);
}

void inst_report_success_json(const inst_session *s, const char *verb, const char *disk)
{
    if (!s->json)
        return;
    printf("{\"result\":\"success\",\"command\":");
    inst_json_string(stdout, verb);
    printf(",\"disk\":");
    inst_json_string(stdout, disk);
    printf(",\"reason\":\"\",\"log\":");
    inst_json_string(stdout, s->log_path);
    printf("}\n");
    fflush(stdout);
}

int inst_run_worker_job(inst_session *s, const inst_job &job)
{
    const char *verb = job.verb;
    const char *disk = job.disk;
    held_signals held;
    char reply[INST_REPLY_SIZE];
    inst_call_engine(job.request, reply);
    tarnwick_syslog(1, "func handler %s <%s>\n", verb, reply);
    inst_reply r;
    inst_read_reply(reply, &r);
    if (strcmp(r.result, "success") != 0) {
        report_engine_failure(s, verb, disk, inst_reason_text(r.result));
        return 1;
    }

    // The worker runs now; it ends with percentage 100 and its result, set before that.
    inst_progress progress;
    inst_progress_begin(&progress, stdout, s->json, verb, disk, job.fs);
    // The engine took the job at its first step; a worker that races ahead of the first poll
    // still shows that step, so every job's account starts at the same line.
    auto show = [&](int percent, int failed) {
        if (!job.step_name)
            inst_progress_show(&progress, percent, failed);
        else
            inst_progress_show_phase(&progress, percent, percent == 100 && failed ? "failed" : job.step_name(percent),
                                     1);
    };
    show(1, 0);
    int warned = 0;
    for (;;) {
        inst_call_engine("{\"method\":\"get_percent\"}", reply);
        inst_read_reply(reply, &r);
        if (r.percent >= 0)
            show(r.percent, strcmp(r.result, "failed") == 0);
        if (r.percent == 100)
            break;
        warn_held_signal(verb, disk, &warned);
        // The next look comes 50 ms later, or as soon as the worker has ended.
        tarnwick_status_wait_idle(50);
    }
    int ok = strcmp(r.result, "success") == 0;
    inst_progress_end(&progress, ok);
    tarnwick_syslog(1, "%s of %s ended: %s\n", verb, disk, ok ? "success" : "failed");
    if (inst_reload_disks(s) != 0)
        ok = 0;
    if (!ok) {
        report_engine_failure(s, verb, disk, "the engine reported a failure");
        return 1;
    }
    return 0;
}

int inst_run_clean_request(inst_session *s, const inst_job &job)
{
    held_signals held;
    // The engine clears the disk within the request itself: its account is the step before and
    // the end after, as for an install.
    bool clean = strcmp(job.verb, "clean") == 0;
    inst_progress progress;
    if (clean) {
        inst_progress_begin(&progress, stdout, s->json, "clean", job.disk, nullptr);
        // Nothing has moved yet: no rate on this first line.
        inst_progress_show_phase(&progress, 0, "clearing old partition tables", 0);
    }
    char reply[INST_REPLY_SIZE];
    inst_call_engine(job.request, reply);
    tarnwick_syslog(1, "func handler %s <%s>\n", job.verb, reply);
    inst_reply r;
    inst_read_reply(reply, &r);
    int ok = strcmp(r.result, "success") == 0;
    if (clean) {
        inst_progress_show_phase(&progress, 100, ok ? "finished" : "failed", 0);
        inst_progress_end(&progress, ok);
    }
    if (!ok) {
        report_engine_failure(s, job.verb, job.disk, inst_reason_text(r.result));
        return 1;
    }
    return inst_reload_disks(s);
}
