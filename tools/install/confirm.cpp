// The disk as the user is shown it before a job, and the typed-name confirmation before a disk is
// wiped: the disk is shown, and only its kernel name typed back lets the command go on. Written to
// standard error so that it shows even when the output goes to a file.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "commands.h"
#include "frontend.h"
#include "text_out.h"

namespace {

void trim(char *s)
{
    size_t n = strlen(s);
    while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r' || s[n - 1] == ' ' || s[n - 1] == '\t'))
        s[--n] = '\0';
    size_t lead = strspn(s, " \t");
    memmove(s, s + lead, strlen(s + lead) + 1);
}

} // namespace

void inst_show_disk(const tarnwick_disk *d)
{
    char shown[sizeof(d->disk_model) + 32];
    tarnwick_disk_shown_model(d, "(image file)", shown, sizeof(shown));
    char model[sizeof(shown)];
    char version[32];
    inst_printable(model, sizeof(model), shown);
    inst_printable(version, sizeof(version), d->installed_ver);
    fprintf(stderr, "Disk:      %s (%s)\n", d->disk_name, d->disk_path);
    fprintf(stderr, "Model:     %s\n", model);
    fprintf(stderr, "Size:      %s (%" PRIu64 " bytes)\n", d->human_readable_size, d->size_in_byte);
    if (d->installed)
        fprintf(stderr, "Tarnwick:  %s, %s, secure boot %s\n", version, d->installed_partstyle ? "GPT" : "MBR",
                d->installed_secure_boot ? "on" : "off");
    else
        fprintf(stderr, "Tarnwick:  none\n");
    char parts[512];
    tarnwick_describe_partitions(d, parts, sizeof(parts));
    fprintf(stderr, "On it:     %s\n", parts);
    std::vector<std::string> points;
    if (tarnwick_disk_mount_points(d->disk_path, &points) > 0) {
        std::string list;
        for (const std::string &p : points)
            list += (list.empty() ? "" : ", ") + p;
        char shown[512];
        inst_printable(shown, sizeof(shown), list.c_str());
        fprintf(stderr, "Mounted:   yes, on %s; the job unmounts it first\n", shown);
    } else {
        fprintf(stderr, "Mounted:   no\n");
    }
    if (d->type != TARN_DEV_TYPE_USB)
        fprintf(stderr, "Note:      %s is not a USB disk\n", d->disk_name);
}

int inst_confirm_disk(const tarnwick_disk *d, const char *what)
{
    inst_show_disk(d);
    fprintf(stderr, "%s\n", what);
    fprintf(stderr, "Type the disk's name (%s) to go on: ", d->disk_name);
    fflush(stderr);

    char answer[256];
    if (!fgets(answer, sizeof(answer), stdin)) {
        fprintf(stderr, "\ntarnwick-install: no answer; nothing was changed\n");
        return 1;
    }
    if (!isatty(fileno(stdin)))
        fputc('\n', stderr); // the answer came from a pipe and was not echoed
    trim(answer);
    if (strcmp(answer, d->disk_name) != 0) {
        fprintf(stderr, "tarnwick-install: the name does not match %s; nothing was changed\n", d->disk_name);
        return 1;
    }
    return 0;
}
