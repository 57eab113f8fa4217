#include "all_isos.h"

#include "log_dir.h"
#include "recording.h"
#include "verdict.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// An upper bound for the listing run; a shorter timeout given by the user still applies.
const unsigned list_timeout_s = 300;
const size_t serial_read_limit = 4u << 20;

// Returns at most limit bytes from the start of the file. A file that cannot be opened gives the
// same empty string as an empty one, so callers need no separate error path.
std::string read_head(const std::string &path, size_t limit)
{
    FILE *f = fopen(path.c_str(), "rbe");
    if (!f)
        return "";
    std::string out(limit, '\0');
    size_t n = fread(&out[0], 1, limit, f);
    fclose(f);
    out.resize(n);
    return out;
}

// The newline put in front lets a key on the first line match like any other, and keeps a key from
// matching the tail of a longer one. For "LOGIN_MS=35200" the match is at 0 and the value starts
// at 0 + 8 + 2 = 10, past the newline and the "=". A last line without a newline is taken to the
// end of the text.
std::string meta_value(const std::string &dir, const std::string &key)
{
    std::string text = "\n" + read_head(dir + "/analysis.meta", 1 << 16);
    size_t pos = text.find("\n" + key + "=");
    if (pos == std::string::npos)
        return "";
    pos += key.size() + 2;
    return text.substr(pos, text.find('\n', pos) - pos);
}

// A directory name for an ISO's recording: its path with everything but letters, digits, "." and
// "-" as "_".
std::string dir_name(unsigned index, bool uefi, const std::string &iso)
{
    // The index in front keeps names apart when two paths become alike through replacement or the
    // cut at 80 characters, prefix included. Index 1 in BIOS mode with "/iso/a b.iso" gives
    // "01-bios-_iso_a_b.iso".
    char prefix[32];
    snprintf(prefix, sizeof(prefix), "%02u-%s-", index, uefi ? "uefi" : "bios");
    std::string name = prefix;
    for (char c : iso) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (name.size() < 80)
            name.push_back(keep ? c : '_');
    }
    return name;
}

// "35200" becomes "35.2 s"; an absent value stays empty, which the caller uses to pick another
// time to show.
std::string seconds_text(const std::string &ms)
{
    if (ms.empty())
        return "";
    char buf[32];
    snprintf(buf, sizeof(buf), "%.1f s", static_cast<double>(atoll(ms.c_str())) / 1000.0);
    return buf;
}

} // namespace

std::string all_isos_method(const std::string &serial, int menus_followed, bool uefi)
{
    if (menus_followed > 0)
        return "loopback.cfg";
    if (serial.find("Loading the whole of") != std::string::npos)
        return "memdisk";
    static const struct {
        const char *mark;
        const char *method;
    } live[] = {
        {"boot=casper", "live layout (casper)"},
        {"boot=live", "live layout (live-boot)"},
        {"img_loop=", "live layout (Arch)"},
        {"archisodevice=", "live layout (Arch)"},
        {"rd.live.image", "live layout (dracut)"},
    };
    for (const auto &l : live)
        if (serial.find(l.mark) != std::string::npos)
            return l.method;
    // No menu of its own and no kernel command line on the console: BIOS has only the live
    // layouts left, UEFI also the ISO's own UEFI loader.
    return uefi ? "live layout or UEFI loader" : "live layout";
}

std::vector<menu_iso> all_isos_from_menu(const std::vector<std::string> &titles)
{
    std::vector<menu_iso> isos;
    for (size_t i = 0; i < titles.size(); i++) {
        const std::string &t = titles[i];
        if (t.empty() || t[0] != '/')
            continue;
        menu_iso iso;
        // Counts the skipped titles too, because the recording picks the entry by its place in the
        // full menu.
        iso.index = static_cast<int>(i);
        iso.title = t;
        // A title such as "/iso/a.iso  (1.2 GiB)" is named "/iso/a.iso". A title cut by the menu
        // ends in ">" and has lost the rest of its path, so its place is added to tell it from
        // others: index 4 reads "menu entry 5".
        size_t suffix = t.rfind("  (");
        if (t.back() == '>')
            iso.name = t + " (menu entry " + std::to_string(i + 1) + ", its title cut by the menu)";
        else if (t.back() == ')' && suffix != std::string::npos && suffix > 0)
            iso.name = t.substr(0, suffix);
        else
            iso.name = t;
        isos.push_back(iso);
    }
    return isos;
}

std::string all_isos_table(const std::vector<iso_result> &results)
{
    // The starting widths are the lengths of the headings "ISO", "method" and "verdict", so a
    // column is never narrower than its heading.
    size_t w_iso = 3, w_method = 6, w_verdict = 7;
    for (const iso_result &r : results) {
        w_iso = std::max(w_iso, r.iso.size());
        w_method = std::max(w_method, r.method.size());
        w_verdict = std::max(w_verdict, r.verdict.size());
    }
    std::string out;
    char line[1024];
    snprintf(line, sizeof(line), "%-*s  %-8s  %-*s  %-*s  %s\n", static_cast<int>(w_iso), "ISO", "firmware",
             static_cast<int>(w_method), "method", static_cast<int>(w_verdict), "verdict", "time");
    out += line;
    for (const iso_result &r : results) {
        snprintf(line, sizeof(line), "%-*s  %-8s  %-*s  %-*s  %s\n", static_cast<int>(w_iso), r.iso.c_str(),
                 r.uefi ? "UEFI" : "BIOS", static_cast<int>(w_method), r.method.c_str(),
                 static_cast<int>(w_verdict), r.verdict.c_str(), r.time.c_str());
        out += line;
    }
    return out;
}

int all_isos_run(const record_options &opts)
{
    std::string error;
    if (log_dir_check(opts.log_dir, opts.force, &error) != 0 || log_dir_create(opts.log_dir, opts.force, &error) != 0) {
        fprintf(stderr, "tarnwick-record: %s\n", error.c_str());
        return 2;
    }
    // The menu is the same in both modes: listed once, in the first mode recorded.
    record_options list = opts;
    list.all_isos = false;
    list.list_menu = true;
    list.quiet = true;
    list.force = true;
    list.log_dir = opts.log_dir + "/menu";
    list.timeout_s = opts.timeout_s < list_timeout_s ? opts.timeout_s : list_timeout_s;
    printf("listing the boot menu of %s ...\n", opts.target.c_str());
    fflush(stdout);
    recording_result listed = recording_run(list);
    if (!listed.recorded) {
        fprintf(stderr, "tarnwick-record: the boot menu could not be listed: %s\n", listed.stop_reason.c_str());
        return 2;
    }
    std::vector<menu_iso> isos = all_isos_from_menu(listed.menu_titles);
    if (isos.empty()) {
        fprintf(stderr, "tarnwick-record: the boot menu of %s lists no ISO file\n", opts.target.c_str());
        return 2;
    }

    std::vector<bool> modes;
    if (!opts.uefi)
        modes.push_back(false);
    if (!opts.bios)
        modes.push_back(true);
    std::vector<iso_result> results;
    unsigned index = 0;
    for (bool uefi : modes) {
        for (const menu_iso &entry : isos) {
            const std::string &iso = entry.name;
            record_options one = opts;
            one.all_isos = false;
            one.uefi = uefi;
            // Chosen by its place in the menu and its very title, so that two ISOs whose titles
            // the menu cuts to the same start are not taken for each other.
            one.iso_path = iso;
            one.iso_index = entry.index;
            one.iso_title = entry.title;
            one.force = true;
            one.log_dir = opts.log_dir + "/" + dir_name(++index, uefi, iso);
            printf("recording %s (%s) into %s ...\n", iso.c_str(), uefi ? "UEFI" : "BIOS", one.log_dir.c_str());
            fflush(stdout);
            recording_result rec = recording_run(one);
            iso_result r;
            r.iso = iso;
            r.uefi = uefi;
            r.log_dir = one.log_dir;
            r.recorded = rec.recorded;
            r.booted = false;
            r.time = "-";
            if (!rec.recorded) {
                r.method = "-";
                r.verdict = "not recorded: " + rec.stop_reason;
                results.push_back(r);
                continue;
            }
            boot_verdict v = verdict_analyse(one.log_dir);
            r.method = all_isos_method(read_head(one.log_dir + "/serial.log", serial_read_limit),
                                       rec.menus_followed, uefi);
            r.booted = v.analysed && verdict_is_success(v);
            r.verdict = !v.analysed ? "not analysed"
                        : r.booted  ? v.boot_result
                                    : v.boot_result + " (" + v.failure_domain + ")";
            std::string login = seconds_text(meta_value(one.log_dir, "LOGIN_MS"));
            std::string failure = seconds_text(meta_value(one.log_dir, "FAILURE_MS"));
            if (r.booted && !login.empty())
                r.time = (meta_value(one.log_dir, "REACHED_LOGIN") == "1" ? "login after " : "shell after ") + login;
            else if (!failure.empty())
                r.time = "failure after " + failure;
            else
                r.time = "stopped after " + std::to_string(static_cast<long long>(rec.seconds)) + " s: " + rec.stop_reason;
            results.push_back(r);
        }
    }
    std::string table = all_isos_table(results);
    printf("\n%s", table.c_str());
    FILE *f = fopen((opts.log_dir + "/all-isos.txt").c_str(), "we");
    if (f) {
        fputs(table.c_str(), f);
        fclose(f);
    }
    int status = 0;
    for (const iso_result &r : results) {
        if (!r.recorded)
            status = 2;
        else if (!r.booted && status == 0)
            status = 1;
    }
    return status;
}
