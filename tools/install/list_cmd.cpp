// tarnwick-install list: the disk table for people, or as one JSON object for scripts. The
// dispatcher's own list reply holds at most one disk in its 255 bytes, so the table is read from
// the engine's records after the dispatcher has rebuilt them, as the installer window does.
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "frontend.h"
#include "text_out.h"

namespace {

// Prints the disk table as aligned columns or as one JSON object, as the arguments ask. Both
// printers walk g_disk_list in order and leave the choice of disks to the same test, so equal
// options show equal disks. The text form takes two passes, one to fill rows and measure them and
// one to print, while the JSON is written as it goes. The table is only read here and must be
// filled beforehand.
struct list_row {
    char name[32];
    char size[32];
    char model[256];
    char version[32];
    const char *style;
    const char *secure;
};

// Disks named with --device are listed whatever their type: loop0 given that way appears without
// --all, though it is no USB disk.
bool listed(const inst_session *s, const tarnwick_disk *d, int show_all)
{
    if (show_all || d->type == TARN_DEV_TYPE_USB)
        return true;
    for (int i = 0; i < s->device_num; i++)
        if (strcmp(s->device_names[i], d->disk_name) == 0)
            return true;
    return false;
}

void fill_row(list_row *r, const tarnwick_disk *d)
{
    inst_printable(r->name, sizeof(r->name), d->disk_name);
    inst_printable(r->size, sizeof(r->size), d->human_readable_size);
    char shown[sizeof(d->disk_model) + 32];
    tarnwick_disk_shown_model(d, "(image file)", shown, sizeof(shown));
    char model[sizeof(shown) + 32];
    snprintf(model, sizeof(model), "%s%s", shown, d->system_disk ? " (system disk)" : "");
    inst_printable(r->model, sizeof(r->model), model);
    if (d->installed) {
        inst_printable(r->version, sizeof(r->version), d->installed_ver);
        r->style = d->installed_partstyle ? "GPT" : "MBR";
        r->secure = d->installed_secure_boot ? "yes" : "no";
    } else {
        snprintf(r->version, sizeof(r->version), "-");
        r->style = "-";
        r->secure = "-";
    }
}

// Counts bytes, as the padding of printf does, so the two agree.
int width(int current, const char *text)
{
    int n = static_cast<int>(strlen(text));
    return n > current ? n : current;
}

void print_table(const inst_session *s, int show_all)
{
    // Static storage keeps the rows off the stack. Old rows stay from an earlier call, and n tells
    // how many are current.
    static list_row rows[TARN_DISK_MAX];
    int n = 0;
    // The widths start at the lengths of the headings, so a column is never narrower than its
    // title; a disk named loop0 widens the first from 4 to 5.
    int w[4] = {4, 4, 5, 8}; // NAME SIZE MODEL TARNWICK
    for (int i = 0; i < g_disk_num; i++) {
        if (!listed(s, &g_disk_list[i], show_all))
            continue;
        list_row *r = &rows[n++];
        fill_row(r, &g_disk_list[i]);
        w[0] = width(w[0], r->name);
        w[1] = width(w[1], r->size);
        w[2] = width(w[2], r->model);
        w[3] = width(w[3], r->version);
    }
    const char *pkg = tarnwick_get_local_version();
    printf("Package: Tarnwick %s\n", pkg[0] ? pkg : "(version unknown)");
    printf("%-*s  %-*s  %-*s  %-*s  %-5s  %s\n", w[0], "NAME", w[1], "SIZE", w[2], "MODEL", w[3], "TARNWICK",
           "STYLE", "SECURE-BOOT");
    for (int i = 0; i < n; i++)
        printf("%-*s  %-*s  %-*s  %-*s  %-5s  %s\n", w[0], rows[i].name, w[1], rows[i].size, w[2], rows[i].model,
               w[3], rows[i].version, rows[i].style, rows[i].secure);
    if (n == 0)
        printf(show_all ? "(no disks)\n" : "(no USB disks; --all lists every disk)\n");
}

void print_json(const inst_session *s, int show_all)
{
    printf("{\"package_ver\":");
    inst_json_string(stdout, tarnwick_get_local_version());
    printf(",\"list\":[");
    bool first = true;
    for (int i = 0; i < g_disk_num; i++) {
        const tarnwick_disk *d = &g_disk_list[i];
        if (!listed(s, d, show_all))
            continue;
        // The comma goes before each object except the first, which leaves none dangling at the
        // end of the array.
        printf("%s{\"name\":", first ? "" : ",");
        first = false;
        inst_json_string(stdout, d->disk_name);
        printf(",\"path\":");
        inst_json_string(stdout, d->disk_path);
        // The model goes out without the "(system disk)" suffix of the text table; scripts read
        // the system_disk member instead.
        printf(",\"model\":");
        inst_json_string(stdout, d->disk_model);
        printf(",\"size\":");
        inst_json_string(stdout, d->human_readable_size);
        printf(",\"size_in_byte\":%llu,\"type\":", static_cast<unsigned long long>(d->size_in_byte));
        inst_json_string(stdout, tarnwick_dev_type_name(d->type));
        // The version, secure-boot and style members are printed even when no Tarnwick is
        // installed, where the table shows dashes, so a script should test tarn_valid first.
        printf(",\"is4kn\":%d,\"tarn_valid\":%d,\"tarn_ver\":", d->is4kn, d->installed);
        inst_json_string(stdout, d->installed_ver);
        printf(",\"tarn_secure_boot\":%d,\"tarn_partstyle\":%d,\"system_disk\":%d}", d->installed_secure_boot,
               d->installed_partstyle, d->system_disk);
    }
    printf("]}\n");
}

} // namespace

int inst_run_list(inst_session *s, const inst_args *args)
{
    // The window's Show All setting is the window's: the list shows every disk only with --all.
    int show_all = args->all;
    if (args->json)
        print_json(s, show_all);
    else
        print_table(s, show_all);
    return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}
