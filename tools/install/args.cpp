// Command-line parsing of tarnwick-install. Bad usage is reported here and ends the program with
// status 2 before the engine or any disk is touched.
#include "args.h"

#include <cstring>

#include "frontend.h"

namespace {

// Turns the argument vector into one inst_args record. The first word is looked up in kCommands,
// and the command found selects a mask of option bits. A single loop then stores each option's
// value and checks its bit against that mask and against the options already seen; rules that
// involve the disk and the devices together wait until the loop has ended. Fields are written
// before these checks run, so the record means something only when the parser returns 0. Paths and
// names are kept as pointers into argv, which must outlive the record.
struct command_word {
    const char *word;
    inst_command command;
};

const command_word kCommands[] = {
    {"list", INST_CMD_LIST},
    {"install", INST_CMD_INSTALL},
    {"update", INST_CMD_UPDATE},
    {"clean", INST_CMD_CLEAN},
    {"persist", INST_CMD_PERSIST},
    {"help", INST_CMD_HELP},
    {"--help", INST_CMD_HELP},
    {"-h", INST_CMD_HELP},
    {"--version", INST_CMD_VERSION},
};

// Which options each command takes.
enum option_bit {
    // One bit per option, so a set of options fits in an unsigned. Opposite spellings such as
    // --gpt and --mbr share a bit, which is how a contradiction is caught by the same test as a
    // repeat. -l and -i have no bit because they skip both tests.
    OPT_ALL = 1 << 0,
    OPT_JSON = 1 << 1,
    OPT_STYLE = 1 << 2,
    OPT_SECURE = 1 << 3,
    OPT_RESERVE = 1 << 4,
    OPT_ALIGN = 1 << 5,
    OPT_YES = 1 << 6,
    OPT_DEVICE = 1 << 7,
    OPT_FS = 1 << 8,
    OPT_CLUSTER = 1 << 9,
};

unsigned allowed_options(inst_command c)
{
    switch (c) {
    case INST_CMD_LIST:
        return OPT_ALL | OPT_JSON | OPT_DEVICE;
    case INST_CMD_INSTALL:
        return OPT_STYLE | OPT_SECURE | OPT_RESERVE | OPT_ALIGN | OPT_YES | OPT_DEVICE | OPT_FS | OPT_CLUSTER |
               OPT_JSON;
    case INST_CMD_UPDATE:
        // An update keeps the user's files; --yes is accepted so scripts can pass it everywhere.
        return OPT_SECURE | OPT_YES | OPT_DEVICE | OPT_JSON;
    case INST_CMD_CLEAN:
        return OPT_YES | OPT_DEVICE | OPT_JSON;
    case INST_CMD_PERSIST:
        // nothing on the disk is lost, so nothing is asked; --yes is accepted all the same
        return OPT_YES | OPT_DEVICE | OPT_JSON;
    default:
        return 0;
    }
}

// Used for option values and size units only; option names are compared with case.
bool equals_ci(const char *a, const char *b)
{
    return strcasecmp(a, b) == 0;
}

// The result is always 1, so a caller can report and return in one statement. With a null arg the
// colon is dropped too.
int fail(FILE *err, const char *what, const char *arg)
{
    fprintf(err, "tarnwick-install: %s%s%s\n", what, arg ? ": " : "", arg ? arg : "");
    fprintf(err, "Try 'tarnwick-install --help'.\n");
    return 1;
}

// "--name=value" or "--name value": the value, advancing *i for the second form; null when missing.
const char *option_value(int argc, char **argv, int *i, const char *name)
{
    // The caller must have matched the argument with is_option for the same name, so arg[n] is
    // either '=' or the terminator.
    const char *arg = argv[*i];
    size_t n = strlen(name);
    // "--fs=" yields an empty string, not null, so each caller has to reject an empty value
    // itself.
    if (arg[n] == '=')
        return arg + n + 1;
    if (*i + 1 >= argc)
        return nullptr;
    *i += 1;
    // The next argument is taken even when it starts with a dash: "--fs --json" gives the value
    // "--json", which the file system check then refuses.
    return argv[*i];
}

bool is_option(const char *arg, const char *name)
{
    size_t n = strlen(name);
    // The character after the name must end it, or "--fsx" would pass for "--fs". Equal prefixes
    // mean arg has at least n characters, so arg[n] can be read.
    return strncmp(arg, name, n) == 0 && (arg[n] == '\0' || arg[n] == '=');
}

} // namespace

int inst_parse_size_mib(const char *text, uint64_t *mib)
{
    const char *p = text;
    uint64_t value = 0;
    // At least one digit must come first, which refuses empty text, signs and leading spaces.
    if (*p < '0' || *p > '9')
        return 1;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        // Testing after each digit keeps the next multiplication from wrapping. The limit is on
        // the number before its unit: 4294967296G becomes 2^42 MiB, or 2^62 bytes, which still
        // fits.
        if (value > (1ULL << 32)) // 4 PiB: far beyond any disk, and bytes stay inside 64 bits
            return 1;
    }
    uint64_t factor = 1;
    // The whole rest of the text must be a unit. "2G" gives 2048, while "1.5G" stops at the dot
    // and ".5G" matches nothing.
    if (*p == '\0' || equals_ci(p, "M") || equals_ci(p, "MB") || equals_ci(p, "MiB"))
        factor = 1;
    else if (equals_ci(p, "G") || equals_ci(p, "GB") || equals_ci(p, "GiB"))
        factor = 1024;
    else
        return 1;
    *mib = value * factor;
    return 0;
}

int inst_parse_cluster(const char *text, uint32_t *sectors)
{
    uint64_t v = 0;
    if (*text < '0' || *text > '9')
        return 1;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return 1;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Checked per digit, so a long string of digits cannot overflow v. 65536 itself is
        // accepted.
        if (v > 65536)
            return 1;
    }
    // v & (v - 1) clears the lowest set bit: 64 & 63 is 0 and passes, 96 & 95 is 64 and fails.
    // Zero needs its own test because it would pass this one, and in the record 0 already stands
    // for the default size.
    if (v == 0 || (v & (v - 1)) != 0)
        return 1;
    *sectors = static_cast<uint32_t>(v);
    return 0;
}

int inst_parse_args(int argc, char **argv, inst_args *args, FILE *err)
{
    memset(args, 0, sizeof(*args));
    args->partstyle = -1;
    args->secure_boot = -1;
    args->align_4k = 1;
    if (argc < 2)
        return fail(err, "a command is needed (list, install, update, clean, persist)", nullptr);
    for (const command_word &c : kCommands)
        if (strcmp(argv[1], c.word) == 0)
            args->command = c.command;
    if (args->command == INST_CMD_NONE)
        return fail(err, "unknown command", argv[1]);
    if (args->command == INST_CMD_HELP)
        return argc == 2 ? 0 : fail(err, "help takes no arguments", nullptr);
    if (args->command == INST_CMD_VERSION)
        return argc == 2 ? 0 : fail(err, "--version takes no arguments", nullptr);

    unsigned allowed = allowed_options(args->command);
    unsigned seen = 0;
    const char *words[3] = {nullptr, nullptr, nullptr}; // persist: DISK ISO SIZE, or ISO SIZE with --device
    int word_num = 0;
    for (int i = 2; i < argc; i++) {
        const char *arg = argv[i];
        unsigned bit = 0;
        if (strcmp(arg, "--all") == 0) {
            bit = OPT_ALL;
            args->all = 1;
        } else if (strcmp(arg, "--json") == 0) {
            bit = OPT_JSON;
            args->json = 1;
        } else if (strcmp(arg, "--gpt") == 0 || strcmp(arg, "--mbr") == 0) {
            bit = OPT_STYLE;
            args->partstyle = strcmp(arg, "--gpt") == 0 ? 1 : 0;
        } else if (strcmp(arg, "--secure-boot") == 0 || strcmp(arg, "--no-secure-boot") == 0) {
            bit = OPT_SECURE;
            args->secure_boot = strcmp(arg, "--secure-boot") == 0 ? 1 : 0;
        } else if (strcmp(arg, "--align-4k") == 0 || strcmp(arg, "--no-align-4k") == 0) {
            bit = OPT_ALIGN;
            args->align_4k = strcmp(arg, "--align-4k") == 0 ? 1 : 0;
        } else if (is_option(arg, "--fs")) {
            bit = OPT_FS;
            const char *v = option_value(argc, argv, &i, "--fs");
            if (!v)
                return fail(err, "--fs needs exfat or ntfs", nullptr);
            if (equals_ci(v, "exfat"))
                args->fs_type = 0;
            else if (equals_ci(v, "ntfs"))
                args->fs_type = 1;
            else
                return fail(err, "--fs takes exfat or ntfs", v);
        } else if (is_option(arg, "--cluster")) {
            bit = OPT_CLUSTER;
            const char *v = option_value(argc, argv, &i, "--cluster");
            if (!v)
                return fail(err, "--cluster needs a number of sectors", nullptr);
            if (inst_parse_cluster(v, &args->cluster_sectors) != 0)
                return fail(err, "--cluster takes a power of two of 512-byte sectors, such as 64 or 256", v);
        } else if (strcmp(arg, "--yes") == 0 || strcmp(arg, "-y") == 0) {
            bit = OPT_YES;
            args->yes = 1;
        } else if (is_option(arg, "--reserve")) {
            bit = OPT_RESERVE;
            const char *v = option_value(argc, argv, &i, "--reserve");
            if (!v)
                return fail(err, "--reserve needs a size", nullptr);
            if (inst_parse_size_mib(v, &args->reserve_mib) != 0)
                return fail(err, "--reserve takes a size such as 512M or 2G", v);
            args->reserve_set = 1;
        } else if (strcmp(arg, "-l") == 0 || strcmp(arg, "-i") == 0) {
            // Like the window's -l and -i: the next argument is the path, whatever it looks like.
            if (i + 1 >= argc || !argv[i + 1][0])
                return fail(err, arg[1] == 'l' ? "-l needs the path of the log file"
                                               : "-i needs the path of the settings file", nullptr);
            (arg[1] == 'l' ? args->log_file : args->ini_file) = argv[++i];
            continue;
        } else if (is_option(arg, "--device")) {
            const char *v = option_value(argc, argv, &i, "--device");
            if (!v || !v[0])
                return fail(err, "--device needs the path of a block device", nullptr);
            if (args->device_num >= INST_MAX_DEVICES)
                return fail(err, "too many --device options", nullptr);
            args->devices[args->device_num++] = v;
            if (!(allowed & OPT_DEVICE))
                return fail(err, "this command takes no --device", nullptr);
            continue; // list may name several devices
        } else if (arg[0] == '-' && arg[1] != '\0') {
            return fail(err, "unknown option", arg);
        } else {
            if (args->command == INST_CMD_LIST)
                return fail(err, "list takes no disk", arg);
            if (args->command == INST_CMD_PERSIST) {
                if (word_num == 3)
                    return fail(err, "persist takes DISK, ISO and SIZE", arg);
                words[word_num++] = arg;
                continue;
            }
            if (args->disk)
                return fail(err, "only one disk at a time", arg);
            args->disk = arg;
            continue;
        }
        if (!(allowed & bit))
            return fail(err, "option not valid for this command", arg);
        if (seen & bit)
            return fail(err, "option given twice or contradicting another", arg);
        seen |= bit;
    }

    if (args->command == INST_CMD_PERSIST) {
        int first = args->device_num > 0 ? 0 : 1;
        if (word_num != first + 2)
            return fail(err, args->device_num > 0 ? "persist --device PATH takes ISO and SIZE"
                                                  : "persist takes DISK, ISO and SIZE", nullptr);
        if (first)
            args->disk = words[0];
        args->persist_iso = words[first];
        if (args->persist_iso[0] != '/')
            return fail(err, "ISO is the path of the ISO file on the data partition, beginning with /",
                        args->persist_iso);
        if (inst_parse_size_mib(words[first + 1], &args->persist_mib) != 0)
            return fail(err, "SIZE is a size such as 1G or 512M", words[first + 1]);
    }
    if (args->command != INST_CMD_LIST) {
        if (args->disk && args->device_num > 0)
            return fail(err, "give either DISK or --device, not both", nullptr);
        if (args->device_num > 1)
            return fail(err, "only one --device at a time", nullptr);
        if (!args->disk && args->device_num == 0)
            return fail(err, "a disk is needed (a name such as sdb, or /dev/sdb)", nullptr);
        if (args->disk && !args->disk[0])
            return fail(err, "the disk name is empty", nullptr);
    }
    return 0;
}

void inst_print_usage(FILE *out)
{
    fputs("Usage:\n"
          "  tarnwick-install list [--all] [--json] [--device PATH]...\n"
          "  tarnwick-install install DISK [--gpt|--mbr] [--secure-boot|--no-secure-boot]\n"
          "                           [--fs exfat|ntfs] [--cluster SECTORS] [--reserve SIZE]\n"
          "                           [--no-align-4k] [--yes] [--json]\n"
          "  tarnwick-install update DISK [--secure-boot|--no-secure-boot] [--yes] [--json]\n"
          "  tarnwick-install clean DISK [--yes] [--json]\n"
          "  tarnwick-install persist DISK ISO SIZE [--json]\n"
          "  tarnwick-install --help | --version\n"
          "Every command also takes -l LOG_FILE and -i SETTINGS_FILE.\n"
          "\n"
          "DISK is a kernel name (sdb, nvme0n1) or a /dev path. --device PATH names a block device\n"
          "by its path in place of DISK (a loop device over an image file, say); list shows it\n"
          "without --all. list --all shows every disk, loop devices over a file included.\n"
          "install and clean destroy everything on the disk; without --yes they show the disk and\n"
          "ask for its name to be typed back. update rewrites only the boot parts and keeps the files;\n"
          "it asks the same before it unmounts a mounted disk. install and clean unmount it too.\n"
          "persist makes a persistence file for the live ISO at path ISO of the data partition\n"
          "(/folder/name.iso gets /folder/name.persist, SIZE such as 1G): the boot menu then offers\n"
          "\"live, with persistence\", which keeps the live system's changes across reboots.\n"
          "\n"
          "  --all             list every disk, not only USB disks\n"
          "  --json            list as one JSON object; install, update and clean print their\n"
          "                    progress and result as JSON lines\n"
          "  --gpt, --mbr      partition style (default: the installer's setting)\n"
          "  --secure-boot, --no-secure-boot\n"
          "                    boot files with or without the secure-boot chain (default: on for\n"
          "                    install, as installed for update)\n"
          "  --reserve SIZE    keep SIZE free at the end of the disk (M or G; plain numbers are MiB)\n"
          "  --fs exfat|ntfs   file system of the data partition (default exfat; ntfs needs mkntfs)\n"
          "  --cluster SECTORS cluster size of the data partition in 512-byte sectors, a power of\n"
          "                    two (default: chosen by the size)\n"
          "  --no-align-4k, --align-4k\n"
          "                    do not align, or align, the partitions to 4 KiB (aligned by default)\n"
          "  --yes, -y         do not ask for confirmation (a mounted disk is unmounted)\n"
          "  -l FILE           write the log to FILE\n"
          "  -i FILE           keep the settings in FILE\n"
          "  --help            show this help and exit\n"
          "  --version         show the version and exit\n"
          "\n"
          "Runs as root, like the installer window, with the same package directory, log and settings.\n",
          out);
    tarnwick_print_files_help(out);
    fputs("Exit status: 0 success, 1 failure (the reason is printed, details in the log), 2 bad usage.\n", out);
}
