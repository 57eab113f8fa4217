#pragma once
// Chooses one entry of a GRUB menu shown on the serial console: it moves the highlight down
// until the highlighted title is the wanted one and then presses Enter. A menu that the chosen
// entry brings up in turn (an ISO's own loopback.cfg, which waits when the first menu had no
// time-out) gets Enter on its default entry, up to MENU_CHOICE_FOLLOW_MENUS menus.
//
// The choice is exact: a title that GRUB cut to fit its box names an entry only when no other
// entry of the whole menu could be the wanted one; an entry chosen by its place in the menu (as
// the menu was listed before) must show the very title it had in the listing.
#include "serial_watch.h"

#include <set>
#include <vector>
#include <string>

enum { MENU_CHOICE_FOLLOW_MENUS = 3 };

struct menu_choice {
    bool active;              // an entry is to be chosen, or the menu listed
    bool listing;             // the menu is walked to list its entries, nothing is chosen
    bool listed;              // the walk reached the entry named stop or the end of the menu
    std::string stop;         // listing ends at this entry (not listed)
    std::vector<std::string> titles;   // listing: the entries in menu order
    bool chosen;              // Enter was pressed on it
    std::string wanted;       // the entry's path (or whole title)
    int wanted_index;         // >= 0: the entry at this place of the menu (0 the first), which
    std::string wanted_title; // must show this title; -1: chosen by wanted
    std::set<std::string> seen;        // the entries passed, by screen row and title
    int position;             // place of the highlighted entry in the menu
    int cut_matches;          // cut titles that could be wanted
    std::string cut_key;      // the last of them, by screen row and title
    bool returning;           // going back up to the only cut title that could be wanted
    std::string failure;      // why no entry was chosen, once menu_choice_step returned -1
    uint64_t last_change;     // highlight count when the last key was sent
    long long key_sent_at;    // -1 before the first key
    int followed;             // menus after the choice that got Enter
    std::string entered;      // title of the entry Enter was pressed on last
};

void menu_choice_init(menu_choice *menu, const std::string &wanted);
// Chooses the entry at place index (0 the first) of the menu, which must show title.
void menu_choice_init_at(menu_choice *menu, int index, const std::string &title);
// Walks the whole menu down to the entry stop (or its end), collecting the titles.
void menu_choice_init_list(menu_choice *menu, const std::string &stop);
// Looks at the highlight and puts the keys to type into *keys (possibly none). Returns -1, with
// the reason in menu->failure, when no entry can be chosen: the menu has none such, more than one
// cut title could be it, or the entry at the wanted place shows another title. Else 0.
int menu_choice_step(menu_choice *menu, const serial_watch &watch, long long now_ms,
                     std::string *keys);
