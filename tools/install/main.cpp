// tarnwick-install: the installer without a window. Lists the disks, installs, updates and cleans
// through the engine's dispatcher, from a terminal, over SSH or in scripts.
// Exit status: 0 success, 1 failure, 2 bad usage.
#include <cstdio>
#include <cstring>

#include "args.h"
#include "commands.h"
#include "disk_target.h"
#include "frontend.h"
#include "job_run.h"
#include "session.h"

namespace {

const char *verb_of(int command)
{
    switch (command) {
    case INST_CMD_INSTALL:
        return "install";
    case INST_CMD_UPDATE:
        return "update";
    case INST_CMD_CLEAN:
        return "clean";
    default:
        return "list";
    }
}

// The disk a command acts on, as an index of the disk table; -1 after saying why there is none.
int target_disk(const inst_session *s, const inst_args *args)
{
    const char *name = nullptr;
    char from_arg[32];
    if (args->device_num > 0) {
        name = s->device_names[0];
    } else {
        if (inst_disk_arg_name(args->disk, from_arg) != 0)
            return -1;
        name = from_arg;
    }
    int index = tarnwick_disk_table_find(name);
    if (index < 0) {
        char why[320];
        if (strncmp(name, "loop", 4) == 0)
            snprintf(why, sizeof(why), "%s is not in the disk table, which lists only loop devices over an image "
                                       "file; name it with --device /dev/%s", name, name);
        else
            snprintf(why, sizeof(why), "there is no disk %s ('tarnwick-install list --all' lists the disks there are; "
                                       "partitions such as sdb1 are no disks)", name);
        fprintf(stderr, "tarnwick-install: %s\n", why);
        if (s->json)
            inst_report_failure(s, verb_of(args->command), name, why);
    }
    return index;
}

int run_command(inst_session *s, const inst_args *args)
{
    if (args->command == INST_CMD_LIST)
        return inst_run_list(s, args);
    int index = target_disk(s, args);
    if (index < 0)
        return 1;
    const tarnwick_disk *d = &g_disk_list[index];
    if (d->system_disk) {
        // The engine refuses it too; this says why before anything is asked.
        char why[320];
        snprintf(why, sizeof(why), "%s is the system disk (it %s); Tarnwick does not write it", d->disk_name,
                 d->system_reason);
        fprintf(stderr, "tarnwick-install: %s\n", why);
        if (s->json)
            inst_report_failure(s, verb_of(args->command), d->disk_name, why);
        return 1;
    }
    switch (args->command) {
    case INST_CMD_INSTALL:
        return inst_run_install(s, args, index);
    case INST_CMD_UPDATE:
        return inst_run_update(s, args, index);
    case INST_CMD_CLEAN:
        return inst_run_clean(s, args, index);
    case INST_CMD_PERSIST:
        return inst_run_persist(s, args, index);
    default:
        return 1;
    }
}

} // namespace

int main(int argc, char **argv)
{
    static tarnwick_package_place session_place;
    inst_args args;
    if (inst_parse_args(argc, argv, &args, stderr) != 0)
        return 2;
    if (args.command == INST_CMD_HELP) {
        inst_print_usage(stdout);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (args.command == INST_CMD_VERSION) {
        printf("tarnwick-install %s\n", TARNWICK_VERSION);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (args.disk && !strchr(args.disk, '/') && !inst_disk_name_valid(args.disk)) {
        fprintf(stderr, "tarnwick-install: %s is not a disk name\nTry 'tarnwick-install --help'.\n", args.disk);
        return 2;
    }
    // -l and -i name files from where the user stands, not from the package directory.
    static char log_abs[4096];
    static char ini_abs[4096];
    const char *given[2] = {args.log_file, args.ini_file};
    char *abs[2] = {log_abs, ini_abs};
    for (int k = 0; k < 2; k++) {
        if (given[k] && tarnwick_path_from_cwd(given[k], abs[k], sizeof(log_abs)) != 0) {
            fprintf(stderr, "tarnwick-install: the path %s is too long\n", given[k]);
            return 1;
        }
    }
    if (args.log_file)
        args.log_file = log_abs;
    if (args.ini_file)
        args.ini_file = ini_abs;
    if (inst_enter_package(&session_place) != 0)
        return 1;
    static inst_session session;
    session.place = session_place;
    int rc = 1;
    int started = inst_session_start(&session, &args);
    if (started == 2)
        return 1;
    if (started == 0) {
        inst_log_command(argc, argv);
        rc = run_command(&session, &args);
    }
    inst_session_end();
    return rc;
}
