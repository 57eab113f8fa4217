// install, update and clean: the window's checks and confirmation, the request as the window's
// worker builds it, and what the disk shows afterwards.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "disk.h"
#include "disk_target.h"
#include "job_run.h"
#include "log.h"
#include "probe.h"
#include "settings.h"
#include "text_out.h"

namespace {

// The package's first-sector template goes onto every disk the install or update writes; without
// it the disk would get a sector 0 without boot code.
int need_template(const inst_session *s)
{
    if (s->template_loaded)
        return 0;
    fprintf(stderr, "tarnwick-install: boot/boot.img of the package cannot be read; nothing was changed\n");
    return 1;
}

// The disk's record after the job, found again by name in the rebuilt table.
const tarnwick_disk *disk_after(const char *name)
{
    int i = inst_find_disk(name);
    return i >= 0 ? &g_disk_list[i] : nullptr;
}

int report_installed(const char *name, const char *verb)
{
    const tarnwick_disk *d = disk_after(name);
    if (!d || !d->installed) {
        fprintf(stderr, "tarnwick-install: the engine reported the %s of %s as done, but the disk does not show a "
                        "Tarnwick layout now\n", verb, name);
        return 1;
    }
    char version[32];
    inst_printable(version, sizeof(version), d->installed_ver);
    printf("%s now holds Tarnwick %s (%s, secure boot %s).\n", d->disk_path, version,
           d->installed_partstyle ? "GPT" : "MBR", d->installed_secure_boot ? "on" : "off");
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

    if (inst_check_install_rules(d, partstyle, args) != 0 || need_template(s) != 0)
        return 1;
    char what[256];
    snprintf(what, sizeof(what), "Install Tarnwick %s: %s, secure boot %s%s, %" PRIu64 " MiB kept free.",
             tarnwick_get_local_version(), partstyle ? "GPT" : "MBR", secure_boot ? "on" : "off",
             align ? ", aligned to 4 KiB" : "", reserve_bytes / 1048576);
    if (!args->yes && inst_confirm_disk(d, what) != 0)
        return 1;

    char name[32];
    snprintf(name, sizeof(name), "%s", d->disk_name);
    tarnwick_syslog(1, "install run %d ...\n", disk_index);
    char request[1024];
    snprintf(request, sizeof(request),
             "{\"method\":\"install\",\"disk\":\"%s\",\"reserve_space\":\"%" PRIu64 "\",\"partstyle\":%u,"
             "\"secure_boot\":%u,\"align_4kb\":%u,\"fs_type\":0,\"cluster_sectors\":0}",
             name, reserve_bytes, partstyle, secure_boot, align);
    if (inst_run_worker_job(s, "install", name, request) != 0)
        return 1;
    return report_installed(name, "install");
}

int inst_run_update(inst_session *s, const inst_args *args, int disk_index)
{
    const tarnwick_disk *d = &g_disk_list[disk_index];
    if (!d->installed) {
        tarnwick_syslog_newline(1, "invalid tarnwick version");
        fprintf(stderr, "tarnwick-install: %s: not a Tarnwick disk; nothing was written (install puts Tarnwick on "
                        "it, destroying its contents)\n", d->disk_name);
        return 1;
    }
    if (need_template(s) != 0)
        return 1;
    if (args->secure_boot < 0 && !d->installed_sb_known) {
        fprintf(stderr, "tarnwick-install: the secure-boot state of %s cannot be read from its damaged EFI partition; "
                        "give --secure-boot or --no-secure-boot\n", d->disk_name);
        return 1;
    }
    // Secure boot follows the disk unless asked otherwise, as in the window.
    uint32_t secure_boot = args->secure_boot >= 0 ? static_cast<uint32_t>(args->secure_boot)
                                                  : (d->installed_secure_boot ? 1u : 0u);
    char name[32];
    char version[32];
    snprintf(name, sizeof(name), "%s", d->disk_name);
    inst_printable(version, sizeof(version), d->installed_ver);
    printf("Updating %s from Tarnwick %s to %s, secure boot %s; the files on it stay.\n", d->disk_path, version,
           tarnwick_get_local_version(), secure_boot ? "on" : "off");
    fflush(stdout);

    tarnwick_syslog(1, "install run %d ...\n", disk_index);
    char request[1024];
    snprintf(request, sizeof(request), "{\"method\":\"update\",\"disk\":\"%s\",\"secure_boot\":%u}", name, secure_boot);
    if (inst_run_worker_job(s, "update", name, request) != 0)
        return 1;
    return report_installed(name, "update");
}

int inst_run_clean(inst_session *s, const inst_args *args, int disk_index)
{
    const tarnwick_disk *d = &g_disk_list[disk_index];
    if (!args->yes && inst_confirm_disk(d, "Clean: the partition tables at the start and end of the disk are cleared.") != 0)
        return 1;
    char name[32];
    snprintf(name, sizeof(name), "%s", d->disk_name);
    char request[256];
    snprintf(request, sizeof(request), "{\"method\":\"clean\",\"disk\":\"%s\"}", name);
    if (inst_run_clean_request(s, name, request) != 0)
        return 1;
    const tarnwick_disk *after = disk_after(name);
    if (after && after->installed) {
        fprintf(stderr, "tarnwick-install: the engine reported the clean of %s as done, but the disk still shows a "
                        "Tarnwick layout\n", name);
        return 1;
    }
    printf("/dev/%s is clean.\n", name);
    return 0;
}
