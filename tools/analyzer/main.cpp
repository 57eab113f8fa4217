// boot-analyzer: reads what a recorded boot left behind and summarises or judges it.
#include "report.h"
#include "serial_parser.h"
#include "trace_parser.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Goes to standard error when the call was wrong; help passes stdout, because there the text is
// the requested output.
void usage(const char *prog, FILE *out = stderr)
{
    fprintf(out, "Usage: %s analyze <log_dir>\n", prog);
    fprintf(out, "       %s trace <trace.bin> [--format json|csv|text]\n", prog);
    fprintf(out, "       %s serial <serial.log> [--stages]\n", prog);
}

// Declared ahead because help, defined first, ends with it.
int finish_output();

int help(const char *prog)
{
    usage(prog, stdout);
    printf("       %s --help | --version\n"
           "\n"
           "Reads the log directory of one recorded boot (serial.log, trace.bin, env.txt,\n"
           "qemu.cmdline) and judges it, or summarises one trace file or serial log.\n"
           "  analyze DIR       write into DIR: report.html (the report to read, in a browser:\n"
           "                    verdict, explanation, timeline, last screenshot), report.txt,\n"
           "                    report.json, analysis.meta (key=value lines) and timeline.svg\n"
           "  trace FILE        summarise a QEMU simple-trace file (text, json or csv)\n"
           "  serial FILE       summarise a serial console log; --stages shows the boot stages\n"
           "Exit status: 0 when the command did its work, 1 otherwise.\n",
           prog);
    return finish_output();
}

// The summary views are the output scripts read: one that did not reach standard output in full
// (a full disk behind a redirection) is a failed command.
int finish_output()
{
    // The flush brings out errors of data still in the buffer; ferror catches a write that failed
    // earlier, even if this flush succeeds.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "Error: failed to write output: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

int cmd_analyze(const char *log_dir)
{
    if (report_generate(log_dir) != 0) {
        fprintf(stderr, "Error: failed to generate report for '%s'\n", log_dir);
        return 1;
    }
    // Every file written, the one to read first.
    printf("Report generated successfully in %s/\n", log_dir);
    printf("  report.html   - the report to read, in a browser (timeline, last screenshot)\n");
    printf("  report.txt    - human-readable summary\n");
    printf("  report.json   - machine-readable analysis\n");
    printf("  analysis.meta - key=value summary for shell scripts\n");
    printf("  timeline.svg  - the boot's stages on a time axis\n");
    return finish_output();
}

// The format is compared exactly, and anything but json or csv prints the text view.
int cmd_trace(const char *path, const char *format)
{
    trace_summary summary;   // about 18 KB, owned by this command
    if (trace_parse_file(path, &summary) != 0) {
        fprintf(stderr, "Error: failed to parse trace file '%s'\n", path);
        return 1;
    }
    if (strcmp(format, "json") == 0)
        trace_print_json(&summary, stdout);
    else if (strcmp(format, "csv") == 0)
        trace_print_csv(&summary, stdout);
    else
        trace_print_text(&summary, stdout);
    // Released only on this path, after a parse that succeeded; the failure path above returns
    // without it.
    trace_free_summary(&summary);
    return finish_output();
}

int cmd_serial(const char *path, bool stages)
{
    serial_summary summary;
    if (serial_parse_file(path, &summary) != 0) {
        fprintf(stderr, "Error: failed to parse serial log '%s'\n", path);
        return 1;
    }
    if (stages)
        serial_print_stages(&summary, stdout);
    else
        serial_print_text(&summary, stdout);
    serial_free_summary(&summary);
    return finish_output();
}

} // namespace

int main(int argc, char **argv)
{
    // With an argc of 0 there is no program name to read, and usage needs a real string for its
    // %s.
    const char *prog = argc > 0 && argv[0] ? argv[0] : "boot-analyzer";
    if (argc < 2) {
        usage(prog);
        return 1;
    }
    const char *command = argv[1];
    // The options count only when they stand alone: with a further argument they fall through to
    // the command check and end in the usage text with status 1.
    if (argc == 2 && (strcmp(command, "--help") == 0 || strcmp(command, "-h") == 0))
        return help(prog);
    if (argc == 2 && strcmp(command, "--version") == 0) {
        printf("boot-analyzer %s\n", TARNWICK_VERSION);
        return finish_output();
    }
    bool known = strcmp(command, "analyze") == 0 || strcmp(command, "trace") == 0 ||
                 strcmp(command, "serial") == 0;
    if (!known || argc < 3) {
        usage(prog);
        return 1;
    }
    const char *path = argv[2];

    if (strcmp(command, "analyze") == 0) {
        // An empty directory name would put the reports into the root directory.
        if (path[0] == '\0') {
            usage(prog);
            return 1;
        }
        return cmd_analyze(path);
    }

    if (strcmp(command, "trace") == 0) {
        const char *format = "text";
        // Other arguments are passed over and the last --format wins: "--format json --format csv"
        // gives csv. The ++i steps over the value, so a value is not itself looked at as an
        // option.
        for (int i = 3; i < argc; i++) {
            if (strcmp(argv[i], "--format") != 0)
                continue;
            if (i + 1 >= argc)
                break;
            format = argv[++i];
        }
        return cmd_trace(path, format);
    }

    bool stages = false;
    for (int i = 3; i < argc; i++)
        if (strcmp(argv[i], "--stages") == 0)
            stages = true;
    // Only serial is left here, since the other two commands have returned above.
    return cmd_serial(path, stages);
}
