#include "record_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool parse_unsigned(const std::string &text, unsigned min, unsigned max, unsigned *out)
{
    // strtoul alone would accept blanks, a sign or trailing text, so the digits are checked first.
    // Ten characters are enough for any unsigned value of 32 bits; a longer text is refused even
    // if it only has leading zeros. *out is written on success only, so a bad value leaves the
    // default in place.
    if (text.empty() || text.size() > 10)
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    unsigned long v = strtoul(text.c_str(), nullptr, 10);
    if (v < min || v > max)
        return false;
    *out = static_cast<unsigned>(v);
    return true;
}

// One row per numeric option. field is a pointer to a member, which lets the parser store into the
// right record_options field without a branch per option; what completes the message "--timeout
// needs ...".
struct number_option {
    const char *long_name;
    const char *short_name;
    unsigned min, max;
    unsigned record_options::*field;
    const char *what;
};

// The limits stand twice in each row, as numbers for the check and as words for the message, and
// have to be changed together.
const number_option number_options[] = {
    {"--timeout", "-t", 1, 86400, &record_options::timeout_s, "a time-out of 1 to 86400 seconds"},
    {"--memory", "-m", 32, 1048576, &record_options::memory_mb, "a memory size of 32 to 1048576 MiB"},
    {"--cpus", "-c", 1, 256, &record_options::cpus, "1 to 256 CPUs"},
};

} // namespace

void record_usage(FILE *stream, const char *prog)
{
    fprintf(stream,
            "Usage: %s [options] TARGET LOG_DIR [-- QEMU_ARGS...]\n"
            "       %s [options] --all-isos [--bios|--uefi] DISK LOG_DIR\n"
            "       %s --convert-trace QEMU_LOG TRACE_BIN\n"
            "       %s --help | --version\n"
            "Boots TARGET (an ISO file, a disk image or a disk) in QEMU, records the boot into\n"
            "LOG_DIR (serial.log, trace.bin, env.txt, qemu.cmdline, qemu.log) and analyses it.\n"
            "Disks and disk images are opened through a snapshot: nothing is written to them.\n"
            "\n"
            "  -t, --timeout SECONDS  stop the guest after this long (default 300)\n"
            "  -m, --memory MIB       guest memory (default 2048)\n"
            "  -c, --cpus N           guest CPUs (default 2)\n"
            "      --uefi             boot with OVMF instead of SeaBIOS\n"
            "      --kvm, --no-kvm    use or do not use KVM (default: decided by a short probe boot)\n"
            "      --until WHAT       login: stop at a login prompt, a shell prompt (\"/ # \",\n"
            "                         \"root@host:~# \", \"$ \") or a kernel panic (default);\n"
            "                         panic: only at a kernel panic; off: only when the guest\n"
            "                         powers off (or at the time-out); any other text: at a\n"
            "                         console line ending in that text (a prompt of one's own,\n"
            "                         which counts as a reached shell) or a kernel panic\n"
            "      --iso PATH         choose the boot menu entry PATH (the ISO's path on a Tarnwick\n"
            "                         disk's data partition) through the serial console\n"
            "      --all-isos         record every ISO of a Tarnwick disk's boot menu, each into a\n"
            "                         directory of its own in LOG_DIR, in BIOS and in UEFI mode\n"
            "                         (only one with --bios or --uefi), and print a table of them\n"
            "      --bios             with --all-isos: BIOS mode only\n"
            "      --force            record into a LOG_DIR that is not empty (replaces the files\n"
            "                         of an earlier recording)\n"
            "      --quiet            no status line while the guest runs\n"
            "      --qemu PROGRAM     the QEMU program (default qemu-system-x86_64)\n"
            "      --firmware-dir DIR where OVMF_CODE*.fd and OVMF_VARS*.fd are (default /usr/share/OVMF)\n"
            "      --convert-trace    convert a log of QEMU's log trace backend into a trace file\n"
            "  -h, --help             this text\n"
            "      --version          print the version and exit\n"
            "\n"
            "Exit status: 0 when the boot result is success or success_with_warnings, 1 for any\n"
            "other result, 2 when the recording itself failed.\n",
            prog, prog, prog, prog);
}

int record_parse_args(int argc, char **argv, record_options *opts, std::string *error)
{
    std::vector<std::string> positional;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        std::string value;
        bool has_inline = false;
        if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
            size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                has_inline = true;
            }
        }
        // The value of an option that takes one: inline ("--until=off") or the next argument.
        auto take_value = [&](std::string *out) {
            if (has_inline) {
                *out = value;
                return true;
            }
            if (i + 1 >= argc)
                return false;
            *out = argv[++i];
            return true;
        };
        if (arg == "--") {
            for (i++; i < argc; i++)
                opts->qemu_args.push_back(argv[i]);
            break;
        }
        if (arg == "-h" || arg == "--help") {
            opts->help = true;
            return 0;
        }
        const number_option *num = nullptr;
        for (const number_option &n : number_options) {
            if (arg == n.long_name || arg == n.short_name)
                num = &n;
        }
        std::string v;
        if (num) {
            if (!take_value(&v) || !parse_unsigned(v, num->min, num->max, &(opts->*(num->field)))) {
                *error = std::string(num->long_name) + " needs " + num->what;
                return -1;
            }
        } else if (arg == "--uefi" || arg == "--kvm" || arg == "--no-kvm" || arg == "--force" ||
                   arg == "--quiet" || arg == "--all-isos" || arg == "--bios") {
            if (has_inline) {
                *error = arg + " takes no value";
                return -1;
            }
            if (arg == "--uefi")
                opts->uefi = true;
            else if (arg == "--all-isos")
                opts->all_isos = true;
            else if (arg == "--bios")
                opts->bios = true;
            else if (arg == "--kvm")
                opts->kvm = KVM_ON;
            else if (arg == "--no-kvm")
                opts->kvm = KVM_OFF;
            else if (arg == "--force")
                opts->force = true;
            else
                opts->quiet = true;
        } else if (arg == "--until") {
            if (!take_value(&v) || v.find_first_not_of(" \t") == std::string::npos ||
                v.find_first_of("\r\n") != std::string::npos) {
                *error = "--until needs login, panic, off or the text of a prompt";
                return -1;
            }
            opts->until = v == "login" ? UNTIL_LOGIN : v == "panic" ? UNTIL_PANIC : v == "off" ? UNTIL_OFF : UNTIL_PROMPT;
            opts->until_prompt = opts->until == UNTIL_PROMPT ? v : std::string();
        } else if (arg == "--iso" || arg == "--qemu" || arg == "--firmware-dir") {
            if (!take_value(&v) || v.empty()) {
                *error = arg + " needs a value";
                return -1;
            }
            if (arg == "--iso")
                opts->iso_path = v;
            else if (arg == "--qemu")
                opts->qemu = v;
            else
                opts->firmware_dir = v;
        } else if (arg == "--convert-trace") {
            if (has_inline || i + 2 >= argc) {
                *error = "--convert-trace needs QEMU_LOG and TRACE_BIN";
                return -1;
            }
            opts->convert_log = argv[++i];
            opts->convert_out = argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            *error = "unknown option " + arg;
            return -1;
        } else {
            positional.push_back(argv[i]);
        }
    }
    if (!opts->convert_log.empty()) {
        if (!positional.empty()) {
            *error = "--convert-trace takes no TARGET or LOG_DIR";
            return -1;
        }
        return 0;
    }
    if (positional.size() != 2) {
        *error = positional.size() < 2 ? "TARGET and LOG_DIR are needed" : "too many arguments";
        return -1;
    }
    opts->target = positional[0];
    opts->log_dir = positional[1];
    if (opts->all_isos && !opts->iso_path.empty()) {
        *error = "--all-isos chooses every ISO itself; it takes no --iso";
        return -1;
    }
    if (opts->bios && (!opts->all_isos || opts->uefi)) {
        *error = opts->uefi ? "--bios and --uefi exclude each other" : "--bios belongs to --all-isos";
        return -1;
    }
    return 0;
}
