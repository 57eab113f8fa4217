// Start-up and shutdown of tarnwick-install: the same checks, files and tables as the installer
// window's start-up, without a window.
#include "session.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "disk_target.h"
#include "engine_call.h"
#include "frontend.h"

namespace {

const char kBannerLine[] = "===================================================\n";

} // namespace

int inst_enter_package(tarnwick_package_place *place)
{
    if (geteuid() != 0) {
        fprintf(stderr, "Permission denied!\nPlease run with root privileges.\n");
        return 1;
    }
    // If the program's own directory cannot be found, the search goes on with an empty name
    // instead of giving up.
    char exe_dir[4096];
    if (tarnwick_exe_dir(exe_dir, sizeof(exe_dir)) != 0)
        exe_dir[0] = '\0';
    char why[4200];
    int found = tarnwick_enter_package_dir(exe_dir, place, why, sizeof(why));
    if (found == TARN_PACKAGE_UNTRUSTED) {
        fprintf(stderr, "tarnwick-install: the package directory is not safe to run from as root: %s\n", why);
        return 1;
    }
    if (found != TARN_PACKAGE_OK) {
        fprintf(stderr, "Please run under the correct directory.\n");
        return 1;
    }
    return 0;
}

int inst_session_start(inst_session *s, const inst_args *args)
{
    tarnwick_package_place place = s->place;
    memset(s, 0, sizeof(*s));
    s->json = args->json && args->command != INST_CMD_LIST;
    s->place = place;
    char exe_dir[4096];
    if (tarnwick_exe_dir(exe_dir, sizeof(exe_dir)) != 0)
        exe_dir[0] = '\0';
    long long last_size = tarnwick_state_init(&s->place, exe_dir, args->log_file, args->ini_file);
    char why[4300];
    if (tarnwick_state_check(why, sizeof(why)) != 0) {
        fprintf(stderr, "tarnwick-install: %s; nothing was done\n", why);
        return 2;
    }
    char cwd[3000];
    if (g_log_file[0] != '/' && getcwd(cwd, sizeof(cwd)))
        snprintf(s->log_path, sizeof(s->log_path), "%s/%s", cwd,
                 strncmp(g_log_file, "./", 2) == 0 ? g_log_file + 2 : g_log_file);
    else
        snprintf(s->log_path, sizeof(s->log_path), "%s", g_log_file);

    tarnwick_syslog(1, "%s", kBannerLine);
    tarnwick_syslog(1, "===== tarnwick-install %s =====\n", tarnwick_get_local_version());
    tarnwick_syslog(1, "%s", kBannerLine);
    tarnwick_syslog(1, "log file is <%s> lastsize:%lld\n", g_log_file, last_size);
    tarnwick_syslog(1, "ini file is <%s>\n", g_ini_file);

    tarnwick_load_cfg();
    s->template_loaded = tarnwick_load_mbr_template("boot/boot.img") == 0;

    if (tarnwick_disk_list_alloc() != 0) {
        fprintf(stderr, "tarnwick-install: no memory for the disk table\n");
        return 1;
    }
    for (int i = 0; i < args->device_num; i++) {
        if (inst_device_name(args->devices[i], s->device_names[s->device_num]) != 0)
            return 1;
        s->device_num++;
    }
    if (inst_reload_disks(s) != 0)
        return 1;
    tarnwick_log_disk_dump();
    return 0;
}

void inst_session_end(void)
{
    // The log is closed last, since the exit line still has to go into it.
    tarnwick_disk_list_free();
    tarnwick_syslog(1, "######## tarnwick-install %s exit ########\n", tarnwick_get_local_version());
    tarnwick_log_exit();
}

void inst_log_command(int argc, char **argv)
{
    char line[1024] = "";
    size_t len = 0;
    for (int i = 1; i < argc && len + 1 < sizeof(line); i++) {
        // snprintf returns the length it wanted to write, so an argument that does not fit pushes
        // len past the buffer and ends the loop; line then holds a cut but terminated text.
        int n = snprintf(line + len, sizeof(line) - len, "%s%s", i > 1 ? " " : "", argv[i]);
        if (n < 0)
            break;
        len += static_cast<size_t>(n);
    }
    tarnwick_syslog(1, "tarnwick-install command <%s>\n", line);
}

int inst_reload_disks(inst_session *s)
{
    char reply[256];
    inst_call_engine("{\"method\":\"refresh_device\"}", reply);
    // Runs after the refresh, because a rebuilt table has lost these disks. The first one that
    // cannot be added ends the loop, and later ones are not tried.
    for (int i = 0; i < s->device_num; i++)
        if (inst_add_device_disk(s->device_names[i]) != 0)
            return 1;
    return 0;
}
