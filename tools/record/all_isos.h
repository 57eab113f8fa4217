#pragma once
// --all-isos: every ISO of a Tarnwick disk's boot menu recorded in turn, in BIOS and in UEFI mode,
// and one table of how each booted. The menu is listed first by a boot that walks it; each ISO
// is then chosen by its title in a recording of its own, in a directory of LOG_DIR.
#include "record_options.h"

#include <string>
#include <vector>

struct iso_result {
    std::string iso;
    bool uefi;
    std::string method;     // how the menu started it
    std::string verdict;    // boot result and failure domain, or why nothing was recorded
    std::string time;       // "login after 35.2 s", "failure after 20.1 s" or "-"
    std::string log_dir;
    bool recorded;
    bool booted;            // success or success_with_warnings
};

// An ISO entry of the listed menu: its place (0 the first entry), the title GRUB showed, and
// its name in the table (the path; a cut title as shown, with its place).
struct menu_iso {
    int index;
    std::string title;
    std::string name;
};
// The ISO entries of a listed menu (the titles that start with "/"), in menu order.
std::vector<menu_iso> all_isos_from_menu(const std::vector<std::string> &titles);

// How the Tarnwick menu started an ISO, from its console and the menus that followed the choice.
std::string all_isos_method(const std::string &serial, int menus_followed, bool uefi);
// The table as printed: a header line and one line per result.
std::string all_isos_table(const std::vector<iso_result> &results);
// Runs the whole thing; returns the program's exit status (0 every ISO booted, 1 one did not,
// 2 a recording failed).
int all_isos_run(const record_options &opts);
