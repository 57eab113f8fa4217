#include "recording.h"

#include "child_process.h"
#include "kvm_probe.h"
#include "log_dir.h"
#include "menu_choice.h"
#include "qemu_setup.h"
#include "qmp_session.h"
#include "analyzer_api.h"
#include "serial_watch.h"
#include "temp_dir.h"
#include "trace_convert.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// The descriptor numbers right after the standard streams. They go both into the plan that the
// command line is built from and into child_start's mapping, so the two uses must agree.
const int serial_fd_in_qemu = 3;
const int qmp_fd_in_qemu = 4;
const int end_screenshot_wait_ms = 3000;   // for QEMU to write the last screenshot before it is stopped
const int kvm_probe_timeout_ms = 10000;
// Counted from SIGTERM; a QEMU still alive after it gets SIGKILL.
const int stop_grace_ms = 5000;
const int panic_grace_ms = 3000;   // the rest of a panic report after its first line
const int prompt_quiet_ms = 500;   // an unfinished line ending in "login:" with nothing after it

// Zero means no signal yet. The handler only stores the number, because little else is allowed
// inside a signal handler; the recording loop looks at it on every pass until it has a stop
// reason.
volatile sig_atomic_t g_stop_signal = 0;

void on_stop_signal(int sig)
{
    g_stop_signal = sig;
}

// Monotonic time, so setting the host's clock cannot shift the deadline or the logged offsets. 12
// s and 345678901 ns give 12345.
long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Wall-clock time for people to read; durations use now_ms instead. The text has 20 characters,
// which fits the buffer with its terminator.
std::string utc_now()
{
    time_t t = time(nullptr);
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Takes the first "model name" line, as the file repeats it for each processor. The result stays
// "unknown" when the file cannot be opened or has no such line.
std::string host_cpu()
{
    FILE *f = fopen("/proc/cpuinfo", "re");
    if (!f)
        return "unknown";
    char line[512];
    std::string model = "unknown";
    while (fgets(line, sizeof(line), f)) {
        if (strncmp(line, "model name", 10) == 0) {
            const char *colon = strchr(line, ':');
            if (colon) {
                // Cuts at the first colon, so a later one stays part of the name. The blank after
                // the colon and the line end are then trimmed off.
                model = colon + 1;
                while (!model.empty() && (model[0] == ' ' || model[0] == '\t'))
                    model.erase(0, 1);
                while (!model.empty() && (model.back() == '\n' || model.back() == '\r'))
                    model.pop_back();
            }
            break;
        }
    }
    fclose(f);
    return model;
}

// On failure a partly written target may be left behind; the caller must not use it.
bool copy_file(const std::string &from, const std::string &to)
{
    FILE *in = fopen(from.c_str(), "rbe");
    if (!in)
        return false;
    FILE *out = fopen(to.c_str(), "wbe");
    if (!out) {
        fclose(in);
        return false;
    }
    char buf[65536];
    size_t n;
    bool ok = true;
    while ((n = fread(buf, 1, sizeof(buf), in)) > 0) {
        if (fwrite(buf, 1, n, out) != n)
            ok = false;
    }
    if (ferror(in))
        ok = false;
    fclose(in);
    // fclose comes first in the condition so the file is closed even after an earlier error, and
    // because buffered data may fail to be written only at this point.
    return fclose(out) == 0 && ok;
}

// Repeats until everything is sent, since a write may take only part: of 10 bytes with 4 taken,
// data moves on by 4 and 6 remain. An interrupted write is tried again; zero length succeeds at
// once.
bool write_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

const char *target_kind_text(const qemu_target &t)
{
    switch (t.kind) {
    case TARGET_ISO:
        return "ISO file, booted as a CD-ROM";
    case TARGET_BLOCK_DEVICE:
        return "block device, booted as a disk through a snapshot (nothing written to it)";
    default:
        return "disk image, booted through a snapshot (nothing written to it)";
    }
}

// One status line on a terminal: elapsed time, stage so far, serial lines, trace events.
void print_status(long long elapsed_ms, const serial_watch &watch, const trace_converter &conv)
{
    // The carriage return and the erase sequence redraw the line in place, so a shorter text
    // leaves nothing of a longer one behind.
    fprintf(stderr, "\r\x1b[K%5llds  stage %-13s  serial %llu lines  trace %llu events",
            elapsed_ms / 1000, analyzer_stage_name(watch.stage),
            static_cast<unsigned long long>(watch.lines),
            static_cast<unsigned long long>(conv.events));
    fflush(stderr);
}

// Takes the raw status from wait, not an exit code, so it has to go through the W macros: an exit
// with code 1 gives "exit status 1", a death by SIGTERM gives strsignal's name for it.
std::string exit_text(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + strsignal(WTERMSIG(status));
    return "unknown status";
}

} // namespace

recording_result recording_run(const record_options &opts)
{
    recording_result result = {false, false, false, "", 0.0, {}, 0};
    std::string error;
    qemu_plan plan;
    plan.serial_fd = serial_fd_in_qemu;
    plan.qmp_fd = qmp_fd_in_qemu;
    std::string ovmf_vars_source;

    // Refusals first: nothing is started or written until every input is known to be usable.
    if (qemu_find_program(opts.qemu, &plan.qemu, &error) != 0 ||
        qemu_read_version(plan.qemu, &plan.version, &error) != 0) {
        result.stop_reason = error;
        return result;
    }
    if (opts.uefi ? qemu_find_ovmf(opts.firmware_dir, &plan.firmware, &ovmf_vars_source, &error)
                  : qemu_find_seabios(plan.qemu, &plan.firmware, &error)) {
        result.stop_reason = error;
        return result;
    }
    if (qemu_inspect_target(opts.target, &plan.target, &error) != 0 ||
        log_dir_check(opts.log_dir, opts.force, &error) != 0) {
        result.stop_reason = error;
        return result;
    }

    std::string kvm_how;
    if (opts.kvm == KVM_ON) {
        plan.kvm = true;
        kvm_how = "yes, chosen with --kvm";
    } else if (opts.kvm == KVM_OFF) {
        plan.kvm = false;
        kvm_how = "no, chosen with --no-kvm";
    } else {
        kvm_probe_result probe = kvm_probe_run(plan.qemu, kvm_probe_timeout_ms);
        plan.kvm = probe.usable;
        kvm_how = probe.how;
    }

    temp_dir scratch;
    if (opts.uefi) {
        // OVMF writes its variable store: each recording gets its own copy of the empty one.
        if (!temp_dir_create(&scratch, "tarnwick-record")) {
            result.stop_reason = "cannot create a temporary directory for OVMF's variables";
            return result;
        }
        plan.ovmf_vars = scratch.path + "/OVMF_VARS.fd";
        if (!copy_file(ovmf_vars_source, plan.ovmf_vars)) {
            result.stop_reason = "cannot copy " + ovmf_vars_source;
            return result;
        }
    }
    if (log_dir_create(opts.log_dir, opts.force, &error) != 0) {
        result.stop_reason = error;
        return result;
    }
    const std::string &dir = opts.log_dir;

    std::vector<std::string> argv = qemu_build_argv(opts, plan);
    env_list env = {
        {"HOST_CPU", host_cpu()},
        {"KVM", plan.kvm ? "yes" : "no"},
        {"KVM_DECISION", kvm_how},
        {"QEMU", plan.qemu},
        {"QEMU_VERSION", plan.version},
        {"FIRMWARE", (opts.uefi ? "OVMF " : "SeaBIOS ") + plan.firmware},
        {"MEMORY_MB", std::to_string(opts.memory_mb)},
        {"CPUS", std::to_string(opts.cpus)},
        {"TARGET", opts.target},
        {"TARGET_TYPE", target_kind_text(plan.target)},
    };
    if (!opts.iso_path.empty())
        env.push_back({"ISO_CHOICE", opts.iso_path});
    if (opts.iso_index >= 0)
        env.push_back({"ISO_MENU_ENTRY", std::to_string(opts.iso_index + 1) + " (" + opts.iso_title + ")"});
    env.push_back({"TIMEOUT_S", std::to_string(opts.timeout_s)});
    env.push_back({"UNTIL", opts.until == UNTIL_LOGIN   ? "login"
                            : opts.until == UNTIL_PANIC ? "panic"
                            : opts.until == UNTIL_OFF   ? "off"
                                                        : "prompt"});
    // The analyzer takes a console line ending in this text for a reached shell.
    if (opts.until == UNTIL_PROMPT)
        env.push_back({"UNTIL_PROMPT", opts.until_prompt});
    env.push_back({"START_TIME", utc_now()});
    env_list running = env;
    running.push_back({"RECORDING", "not finished (still running, or the recorder was killed)"});
    if (env_write(dir, running, &error) != 0) {
        result.stop_reason = error;
        return result;
    }
    auto fail = [&](const std::string &why) {
        env_list failed = env;
        failed.push_back({"STOP_REASON", why});
        failed.push_back({"RECORDING", "failed"});
        std::string ignored;
        env_write(dir, failed, &ignored);
        result.stop_reason = why;
        return result;
    };

    // QEMU writes the screenshots itself, wherever its working directory is.
    char *resolved = realpath(dir.c_str(), nullptr);
    if (!resolved)
        return fail("cannot resolve the log directory " + dir + ": " + strerror(errno));
    const std::string abs_dir = resolved;
    free(resolved);

    // The exact command line first (boot-analyzer reads it), then one to run again by hand.
    std::string cmdline_path = dir + "/qemu.cmdline";
    FILE *cmdline = fopen(cmdline_path.c_str(), "we");
    std::string rerun = qemu_cmdline_text(qemu_build_rerun_argv(opts, plan, abs_dir, ovmf_vars_source));
    if (!cmdline ||
        fprintf(cmdline, "%s\n# The same boot run again by hand: console into rerun-serial.log, QMP on "
                         "rerun-qmp.sock, QEMU's messages into rerun-qemu.log, nothing written to the disk.\n"
                         "%s\n",
                qemu_cmdline_text(argv).c_str(), rerun.c_str()) < 0 ||
        fclose(cmdline) != 0)
        return fail("cannot write " + cmdline_path);

    std::string serial_path = dir + "/serial.log";
    std::string qemu_log_path = dir + "/qemu.log";
    FILE *serial_log = fopen(serial_path.c_str(), "wbe");
    FILE *qemu_log = fopen(qemu_log_path.c_str(), "wbe");
    // The arrival of every console line, and what the recorder learnt besides the console.
    FILE *serial_times = fopen((dir + "/serial.times").c_str(), "we");
    FILE *events = fopen((dir + "/events.txt").c_str(), "we");
    trace_converter conv;
    bool conv_open = serial_log && qemu_log && serial_times && events &&
                     trace_convert_open(&conv, (dir + "/trace.bin").c_str(), qemu_log) == 0;
    if (!conv_open) {
        int err = errno;
        for (FILE *f : {serial_log, qemu_log, serial_times, events})
            if (f)
                fclose(f);
        return fail(std::string("cannot create the log files: ") + strerror(err));
    }
    auto close_side_files = [&]() {
        fclose(serial_times);
        fclose(events);
    };

    int sv[2], qv[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, qv) != 0) {
        int err = errno;
        fclose(serial_log);
        trace_convert_close(&conv);
        fclose(qemu_log);
        close_side_files();
        return fail(std::string("cannot create the serial console's and QMP's sockets: ") + strerror(err));
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    struct sigaction old_int, old_term, old_hup;
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    sigaction(SIGHUP, &sa, &old_hup);
    signal(SIGPIPE, SIG_IGN);
    g_stop_signal = 0;

    child_process qemu;
    if (child_start(&qemu, argv, {{sv[1], serial_fd_in_qemu}, {qv[1], qmp_fd_in_qemu}}, &error) != 0) {
        close(sv[0]);
        close(sv[1]);
        close(qv[0]);
        close(qv[1]);
        fclose(serial_log);
        trace_convert_close(&conv);
        fclose(qemu_log);
        close_side_files();
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGTERM, &old_term, nullptr);
        sigaction(SIGHUP, &old_hup, nullptr);
        return fail(error);
    }
    close(sv[1]);
    close(qv[1]);
    int serial_fd = sv[0];
    result.qemu_started = true;
    qmp_session qmp;
    qmp_session_init(&qmp, qv[0], abs_dir, events);

    const bool show_status = !opts.quiet && isatty(2);
    serial_watch watch;
    serial_watch_init(&watch, opts.until == UNTIL_PROMPT ? opts.until_prompt : std::string());
    menu_choice menu;
    if (opts.list_menu)
        menu_choice_init_list(&menu, "Boot the next device");
    else if (opts.iso_index >= 0)
        menu_choice_init_at(&menu, opts.iso_index, opts.iso_title);
    else
        menu_choice_init(&menu, opts.iso_path);
    const long long start = now_ms();
    const long long deadline = start + static_cast<long long>(opts.timeout_s) * 1000;
    long long last_serial = start;
    long long panic_at = -1, kill_at = -1, exited_at = -1, last_status = 0, last_flush = start;
    uint32_t shot_stage = 0;            // stage of the last screenshot asked for
    std::string end_shot;               // command id of the screenshot at the end
    long long end_shot_until = -1;      // QEMU is stopped once it is taken, or at this time
    std::string stop_reason;
    bool failed = false;
    bool serial_open = true, output_open = true;
    bool serial_write_error = false;
    static char buf[1 << 16];

    for (;;) {
        struct pollfd fds[3];
        int nfds = 0;
        int serial_idx = -1, output_idx = -1, qmp_idx = -1;
        if (qmp.fd >= 0) {
            qmp_idx = nfds;
            fds[nfds++] = {qmp.fd, POLLIN, 0};
        }
        if (serial_open) {
            serial_idx = nfds;
            fds[nfds++] = {serial_fd, POLLIN, 0};
        }
        if (output_open) {
            output_idx = nfds;
            fds[nfds++] = {qemu.output_fd, POLLIN, 0};
        }
        int r = poll(fds, static_cast<nfds_t>(nfds), 100);
        if (r > 0) {
            if (serial_idx >= 0 && (fds[serial_idx].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = read(serial_fd, buf, sizeof(buf));
                if (n > 0) {
                    size_t len = static_cast<size_t>(n);
                    if (fwrite(buf, 1, len, serial_log) != len || fflush(serial_log) != 0)
                        serial_write_error = true;
                    serial_watch_feed(&watch, buf, len);
                    last_serial = now_ms();
                    for (size_t i = 0; i < len; i++)
                        if (buf[i] == '\n')
                            fprintf(serial_times, "%lld\n", last_serial - start);
                } else if (n == 0 || errno != EINTR) {
                    serial_open = false;
                }
            }
            if (qmp_idx >= 0 && (fds[qmp_idx].revents & (POLLIN | POLLHUP | POLLERR)))
                qmp_session_read(&qmp, now_ms() - start);
            if (output_idx >= 0 && (fds[output_idx].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = read(qemu.output_fd, buf, sizeof(buf));
                if (n > 0)
                    trace_convert_feed(&conv, buf, static_cast<size_t>(n));
                else if (n == 0 || errno != EINTR)
                    output_open = false;
            }
        }
        long long now = now_ms();
        bool exited = child_poll(&qemu);
        if (exited && exited_at < 0) {
            exited_at = now;
            // What QEMU said on QMP before it ended (SHUTDOWN and its reason) may still wait in
            // the socket: read it before the stop reason is decided.
            for (int i = 0; i < 64 && qmp.fd >= 0; i++) {
                struct pollfd q = {qmp.fd, POLLIN, 0};
                if (poll(&q, 1, 0) <= 0 || !(q.revents & (POLLIN | POLLHUP | POLLERR)))
                    break;
                qmp_session_read(&qmp, now - start);
            }
        }
        // A screenshot at every stage the console reaches.
        if (watch.stage != shot_stage && watch.stage != 0 && stop_reason.empty() && !exited) {
            shot_stage = watch.stage;
            event_note(events, now - start, "stage", analyzer_stage_name(watch.stage));
            qmp_session_screenshot(&qmp, analyzer_stage_name(watch.stage), now - start);
        }

        if (stop_reason.empty()) {
            if (exited) {
                if (WIFEXITED(qemu.status) && WEXITSTATUS(qemu.status) == 0) {
                    // With -no-reboot a reset ends QEMU as well; QMP tells which it was.
                    if (qmp.shutdown && qmp.shutdown_reason == "guest-shutdown")
                        stop_reason = "the guest powered off";
                    else if (qmp.shutdown && qmp.shutdown_reason == "guest-reset")
                        stop_reason = "the guest reset itself";
                    else if (qmp.shutdown && qmp.shutdown_reason == "guest-panic")
                        stop_reason = "kernel panic";
                    else
                        stop_reason = "the guest powered off or reset";
                } else {
                    stop_reason = "QEMU ended with " + exit_text(qemu.status) + " (see qemu.log)";
                    failed = true;
                }
            } else if (g_stop_signal) {
                stop_reason = std::string("interrupted by signal ") + strsignal(g_stop_signal);
                result.interrupted = true;
            } else if (serial_write_error) {
                stop_reason = "cannot write " + serial_path + ": " + strerror(errno);
                failed = true;
            } else if (now >= deadline) {
                stop_reason = "time-out after " + std::to_string(opts.timeout_s) + " s";
                if (menu.listing && !menu.listed) {
                    stop_reason += ", before the boot menu was listed";
                    failed = true;
                } else if (menu.active && !menu.listing && !menu.chosen) {
                    stop_reason += ", before the boot menu entry " + opts.iso_path + " was chosen";
                    failed = true;
                }
            } else if (opts.until != UNTIL_OFF && qmp.guest_panicked) {
                // The pvpanic device: the kernel's own report, also without a serial console.
                stop_reason = "kernel panic";
            } else if (opts.until != UNTIL_OFF && watch.panic) {
                if (panic_at < 0)
                    panic_at = now;
                if (watch.panic_end || now - panic_at >= panic_grace_ms)
                    stop_reason = "kernel panic";
            }
            const bool quiet = now - last_serial >= prompt_quiet_ms;
            if (stop_reason.empty() && opts.until == UNTIL_LOGIN) {
                if (watch.login_prompt || (watch.partial_prompt && quiet))
                    stop_reason = "login prompt";
                else if (watch.shell_prompt || (watch.partial_shell_prompt && quiet))
                    stop_reason = "shell prompt";
            }
            if (stop_reason.empty() && opts.until == UNTIL_PROMPT &&
                (watch.own_prompt_seen || (watch.partial_own_prompt && quiet)))
                stop_reason = "prompt \"" + opts.until_prompt + "\"";
            if (stop_reason.empty() && menu.listing && menu.listed)
                stop_reason = "the boot menu was listed";
            if (stop_reason.empty() && menu.active) {
                std::string keys;
                if (menu_choice_step(&menu, watch, now, &keys) != 0) {
                    stop_reason = menu.failure;
                    failed = true;
                } else if (!keys.empty() && !write_all(serial_fd, keys.data(), keys.size())) {
                    stop_reason = "cannot type into the serial console";
                    failed = true;
                }
            }
            if (!stop_reason.empty() && !exited) {
                // The guest's screen as it ends, then QEMU is stopped.
                end_shot = qmp_session_screenshot(&qmp, "end", now - start);
                end_shot_until = now + end_screenshot_wait_ms;
            }
        } else if (!exited && end_shot_until >= 0 &&
                   (!qmp_session_waiting(qmp, end_shot) || now >= end_shot_until)) {
            end_shot_until = -1;
            kill(qemu.pid, SIGTERM);
            kill_at = now + stop_grace_ms;
        } else if (!exited && kill_at >= 0 && now >= kill_at) {
            kill(qemu.pid, SIGKILL);
            kill_at = -1;
        }
        if (exited && ((!serial_open && !output_open) || now - exited_at > 2000))
            break;
        if (now - last_flush >= 1000) {
            trace_convert_flush(&conv);
            fflush(serial_times);
            last_flush = now;
        }
        if (show_status && now - last_status >= 500) {
            print_status(now - start, watch, conv);
            last_status = now;
        }
    }
    if (show_status)
        fprintf(stderr, "\r\x1b[K");
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
    if (!qemu.exited)
        child_stop(&qemu, 0);
    close(serial_fd);
    close(qemu.output_fd);
    qmp_session_close(&qmp);
    result.seconds = static_cast<double>(now_ms() - start) / 1000.0;
    event_note(events, now_ms() - start, "end", stop_reason);
    bool side_ok = fflush(serial_times) == 0 && !ferror(serial_times) && !ferror(events);
    close_side_files();

    bool files_ok = fclose(serial_log) == 0 && !serial_write_error;
    if (trace_convert_close(&conv) != 0) {
        files_ok = false;
        if (!failed) {
            stop_reason += "; trace.bin could not be written completely";
            failed = true;
        }
    }
    fclose(qemu_log);
    if (!files_ok && !failed) {
        stop_reason += "; serial.log could not be written completely";
        failed = true;
    }
    if (!side_ok && !failed) {
        stop_reason += "; serial.times or events.txt could not be written completely";
        failed = true;
    }

    env.push_back({"END_TIME", utc_now()});
    char secs[32];
    snprintf(secs, sizeof(secs), "%.1f", result.seconds);
    env.push_back({"RUN_TIME_S", secs});
    env.push_back({"STOP_REASON", stop_reason});
    env.push_back({"QEMU_EXIT", exit_text(qemu.status)});
    env.push_back({"SERIAL_BYTES", std::to_string(watch.bytes)});
    env.push_back({"SERIAL_LINES", std::to_string(watch.lines)});
    env.push_back({"TRACE_EVENTS", std::to_string(conv.events)});
    env.push_back({"QMP", qmp.failure.empty() ? (qmp.ready ? "working" : "never ready") : "failed: " + qmp.failure});
    env.push_back({"GUEST_PANICKED", qmp.guest_panicked ? "yes (QEMU's pvpanic device)" : "no"});
    env.push_back({"SCREENSHOTS", std::to_string(qmp.shots_taken)});
    if (!qmp.last_shot.empty())
        env.push_back({"LAST_SCREENSHOT", qmp.last_shot});
    env.push_back({"RECORDING", failed ? "failed" : result.interrupted ? "interrupted" : "complete"});
    if (env_write(dir, env, &error) != 0) {
        stop_reason += "; " + error;
        failed = true;
    }
    result.stop_reason = stop_reason;
    result.recorded = !failed;
    result.menu_titles = menu.titles;
    result.menus_followed = menu.followed;
    return result;
}
