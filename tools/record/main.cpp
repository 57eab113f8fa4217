// tarnwick-record: boots an ISO file, a disk image or a Tarnwick disk in QEMU, records the boot
// into a log directory and analyses it as boot-analyzer does.
#include "all_isos.h"
#include "log_dir.h"
#include "record_options.h"
#include "recording.h"
#include "trace_convert.h"
#include "verdict.h"

#include <cstdio>
#include <cstring>

namespace {

// The exit status tells a guest that failed to boot (1) from a run that gave no full result (2),
// which includes bad arguments and an interrupted recording.
enum { EXIT_BOOT_OK = 0, EXIT_BOOT_FAILED = 1, EXIT_RECORDING_FAILED = 2 };

// The end of QEMU's own messages, where the reason for a failure usually stands.
void print_qemu_log_tail(const std::string &log_dir)
{
    std::string path = log_dir + "/qemu.log";
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return;
    char buf[8192];
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    bool more = !feof(f);
    // A longer file is read again from 8191 bytes before its end: with 10000 bytes the second read
    // starts at byte 1809. A file of exactly 8191 bytes also comes here, since the first read did
    // not yet meet the end, and gets the same bytes again.
    if (more) {
        fseek(f, -static_cast<long>(sizeof(buf) - 1), SEEK_END);
        n = fread(buf, 1, sizeof(buf) - 1, f);
    }
    fclose(f);
    buf[n] = '\0';
    if (n > 0)
        fprintf(stderr, "QEMU said:\n%s%s", buf, buf[n - 1] == '\n' ? "" : "\n");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("tarnwick-record %s\n", TARNWICK_VERSION);
        return fflush(stdout) == 0 ? EXIT_BOOT_OK : EXIT_RECORDING_FAILED;
    }
    record_options opts;
    std::string error;
    if (record_parse_args(argc, argv, &opts, &error) != 0) {
        fprintf(stderr, "tarnwick-record: %s\n", error.c_str());
        record_usage(stderr, argv[0]);
        return EXIT_RECORDING_FAILED;
    }
    if (opts.help) {
        record_usage(stdout, argv[0]);
        return EXIT_BOOT_OK;
    }
    if (!opts.convert_log.empty())
        return trace_convert_file(opts.convert_log.c_str(), opts.convert_out.c_str(), nullptr) == 0
                   ? EXIT_BOOT_OK
                   : EXIT_RECORDING_FAILED;

    if (opts.all_isos)
        return all_isos_run(opts);
    recording_result rec = recording_run(opts);
    if (!rec.recorded) {
        fprintf(stderr, "tarnwick-record: recording failed: %s\n", rec.stop_reason.c_str());
        if (rec.qemu_started)
            print_qemu_log_tail(opts.log_dir);
        return EXIT_RECORDING_FAILED;
    }
    printf("stopped after %.1f s: %s\n", rec.seconds, rec.stop_reason.c_str());
    boot_verdict verdict = verdict_analyse(opts.log_dir);
    if (!verdict.analysed) {
        fprintf(stderr, "tarnwick-record: the analysis could not write its reports into %s\n",
                opts.log_dir.c_str());
        return EXIT_RECORDING_FAILED;
    }
    printf("boot result: %s (failure domain: %s)\n", verdict.boot_result.c_str(),
           verdict.failure_domain.c_str());
    log_dir_print_files(stdout, opts.log_dir);
    if (rec.interrupted) {
        fprintf(stderr, "tarnwick-record: the recording was interrupted; the reports cover the "
                        "boot up to that point\n");
        return EXIT_RECORDING_FAILED;
    }
    return verdict_is_success(verdict) ? EXIT_BOOT_OK : EXIT_BOOT_FAILED;
}
