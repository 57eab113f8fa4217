// install, update and clean: the window's checks and confirmation, the request as the window's
// worker builds it, what the disk shows afterwards and what the user does next.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "disk_target.h"
#include "frontend.h"
#include "job_run.h"
#include "text_out.h"

namespace {

// The package's first-sector template goes onto every disk the install or update writes; without
// it the disk would get a sector 0 without boot code.
int need_template(const inst_session *s, const char *verb, const char *disk)
{
    if (s->template_loaded)
        return 0;
    inst_report_failure(s, verb, disk, "boot/boot.img of the package cannot be read; nothing was changed");
    return 1;
}

// The disk's record after the job, found again by name in the rebuilt table.
const tarnwick_disk *disk_after(const char *name)
{
    // The pointer leads into g_disk_list itself, so it must not be kept across another rebuild of
    // the table.
    int i = tarnwick_disk_table_find(name);
    return i >= 0 ? &g_disk_list[i] : nullptr;
}

// Where the ISO files go, and with secure boot the MokManager steps of the first boot.
void print_next_steps(const tarnwick_disk *d, const char *fs)
{
    char part1[64];
    tarnwick_partition_path(d->disk_path, 1, part1, sizeof(part1));
    printf("Next: copy your ISO files onto the %s partition labelled \"Tarnwick\" (%s), then boot from %s.\n", fs,
           part1, d->disk_path);
    if (d->installed_secure_boot)
        printf("\n%s", TARN_MOK_STEPS);
}

// Turns the engine's success into the exit status by looking at the disk's record as well. The
// table must have been rebuilt by then, which inst_run_worker_job does before it returns 0. fs is
// only wording for the closing hint: install passes the file system's name, update passes "data".
int report_installed(const inst_session *s, const char *name, const char *verb, const char *fs)
{
    const tarnwick_disk *d = disk_after(name);
    // A disk that has left the table fails here just like one that is there without a Tarnwick
    // layout.
    if (!d || !d->installed) {
        char why[256];
        snprintf(why, sizeof(why), "the engine reported the %s as done, but the disk does not show a Tarnwick layout "
                                   "now", verb);
        inst_report_failure(s, verb, name, why);
        return 1;
    }
    // With --json the result line is all this function prints, so it returns before the text for
    // people.
    if (s->json) {
        inst_report_success_json(s, verb, name);
        return 0;
    }
    char version[32];
    inst_printable(version, sizeof(version), d->installed_ver);
    printf("%s now holds Tarnwick %s (%s, secure boot %s).\n", d->disk_path, version,
           d->installed_partstyle ? "GPT" : "MBR", d->installed_secure_boot ? "on" : "off");
    print_next_steps(d, fs);
    return 0;
}

} // namespace

int inst_run_install(inst_session *s, const inst_args *args, int disk_index)
{
    const tarnwick_disk *d = &g_disk_list[disk_index];
    uint32_t partstyle = args->partstyle >= 0 ? static_cast<uint32_t>(args->partstyle) : (g_cur_part_style ? 1u : 0u);
    uint32_t secure_boot = args->secure_boot >= 0 ? static_cast<uint32_t>(args->secure_boot) : 1u;
    uint32_t align = args->align_4k ? 1u : 0u;
    uint64_t reserve_bytes = args->reserve_set ? args->reserve_mib * 1048576 : 0;
    const char *fs = args->fs_type == 1 ? "NTFS" : "exFAT";

    char rule[256];
    if (inst_check_install_rules(d, partstyle, args, rule, sizeof(rule)) != 0) {
        fprintf(stderr, "tarnwick-install: %s\n", rule);
        if (s->json) {
            char why[320];
            snprintf(why, sizeof(why), "refused before anything was written: %s", rule);
            inst_report_failure(s, "install", d->disk_name, why);
        }
        return 1;
    }
    if (need_template(s, "install", d->disk_name) != 0)
        return 1;
    char what[256];
    char cluster[48] = "";
    if (args->cluster_sectors)
        snprintf(cluster, sizeof(cluster), " with %u-sector clusters", args->cluster_sectors);
    snprintf(what, sizeof(what), "Install Tarnwick %s: %s, secure boot %s, %s%s, %s, %" PRIu64 " MiB kept free.",
             tarnwick_get_local_version(), partstyle ? "GPT" : "MBR", secure_boot ? "on" : "off", fs, cluster,
             align ? "aligned to 4 KiB" : "not aligned to 4 KiB", reserve_bytes / 1048576);
    char warning[512];
    snprintf(warning, sizeof(warning), "%s\nALL DATA ON %s WILL BE LOST.", what, d->disk_path);
    if (!args->yes && inst_confirm_disk(d, warning) != 0) {
        if (s->json)
            inst_report_failure(s, "install", d->disk_name, "not confirmed; nothing was changed");
        return 1;
    }

    char name[32];
    snprintf(name, sizeof(name), "%s", d->disk_name);
    tarnwick_syslog(1, "install run %d ...\n", disk_index);
    char request[1024];
    snprintf(request, sizeof(request),
             "{\"method\":\"install\",\"disk\":\"%s\",\"reserve_space\":\"%" PRIu64 "\",\"partstyle\":%u,"
             "\"secure_boot\":%u,\"align_4kb\":%u,\"fs_type\":%d,\"cluster_sectors\":%u}",
             name, reserve_bytes, partstyle, secure_boot, align, args->fs_type, args->cluster_sectors);
    if (inst_run_worker_job(s, inst_job{"install", name, request, fs}) != 0)
        return 1;
    return report_installed(s, name, "install", fs);
}

int inst_run_update(inst_session *s, const inst_args *args, int disk_index)
{
    const tarnwick_disk *d = &g_disk_list[disk_index];
    if (!d->installed) {
        tarnwick_syslog_newline(1, "invalid tarnwick version");
        inst_report_failure(s, "update", d->disk_name,
                            "not a Tarnwick disk; nothing was written (install puts Tarnwick on it, destroying its "
                            "contents)");
        return 1;
    }
    if (need_template(s, "update", d->disk_name) != 0)
        return 1;
    if (args->secure_boot < 0 && !d->installed_sb_known) {
        inst_report_failure(s, "update", d->disk_name,
                            "the secure-boot state cannot be read from its damaged EFI partition; give --secure-boot "
                            "or --no-secure-boot");
        return 1;
    }
    // Secure boot follows the disk unless asked otherwise, as in the window.
    uint32_t secure_boot = args->secure_boot >= 0 ? static_cast<uint32_t>(args->secure_boot)
                                                  : (d->installed_secure_boot ? 1u : 0u);
    char name[32];
    char version[32];
    snprintf(name, sizeof(name), "%s", d->disk_name);
    inst_printable(version, sizeof(version), d->installed_ver);
    // A mounted disk is unmounted before its boot parts are rewritten: that is asked first.
    if (tarnwick_is_disk_mounted(d->disk_path) && !args->yes) {
        char what[256];
        snprintf(what, sizeof(what), "Update: %s is unmounted first; the files on it stay.", d->disk_path);
        if (inst_confirm_disk(d, what) != 0) {
            if (s->json)
                inst_report_failure(s, "update", d->disk_name, "not confirmed; nothing was changed");
            return 1;
        }
    } else if (!s->json) {
        // An update of a disk that is not mounted asks nothing, but says which disk it writes.
        inst_show_disk(d);
    }
    if (!s->json) {
        printf("Updating %s from Tarnwick %s to %s, secure boot %s; the files on it stay.\n", d->disk_path, version,
               tarnwick_get_local_version(), secure_boot ? "on" : "off");
        fflush(stdout);
    }

    tarnwick_syslog(1, "install run %d ...\n", disk_index);
    char request[1024];
    snprintf(request, sizeof(request), "{\"method\":\"update\",\"disk\":\"%s\",\"secure_boot\":%u}", name, secure_boot);
    if (inst_run_worker_job(s, inst_job{"update", name, request, "exFAT"}) != 0)
        return 1;
    return report_installed(s, name, "update", "data");
}

// Unlike the update, this does not ask for an installed Tarnwick: a disk with some other layout
// can be cleaned too.
int inst_run_clean(inst_session *s, const inst_args *args, int disk_index)
{
    const tarnwick_disk *d = &g_disk_list[disk_index];
    if (!args->yes &&
        inst_confirm_disk(d, "Clean: the partition tables at the start and end of the disk are removed; the data "
                             "itself is not overwritten, but without a table the disk shows no partitions.") != 0) {
        if (s->json)
            inst_report_failure(s, "clean", d->disk_name, "not confirmed; nothing was changed");
        return 1;
    }
    char name[32];
    snprintf(name, sizeof(name), "%s", d->disk_name);
    char request[256];
    snprintf(request, sizeof(request), "{\"method\":\"clean\",\"disk\":\"%s\"}", name);
    // The job has no file system to name, and this call draws no progress, so fs is null. On
    // success the table has been rebuilt, which the lookup below depends on.
    if (inst_run_clean_request(s, inst_job{"clean", name, request, nullptr}) != 0)
        return 1;
    // A disk no longer in the table passes as cleaned; only a record that still shows a layout is
    // a failure. report_installed judges a missing record the other way round.
    const tarnwick_disk *after = disk_after(name);
    if (after && after->installed) {
        inst_report_failure(s, "clean", name, "the engine reported the clean as done, but the disk still shows a "
                                              "Tarnwick layout");
        return 1;
    }
    // after may be null at this point, so the message builds the path from the copied name.
    if (s->json)
        inst_report_success_json(s, "clean", name);
    else
        printf("/dev/%s is clean.\n", name);
    return 0;
}
