#pragma once
// Chooses one entry of a GRUB menu shown on the serial console: it moves the highlight down
// until the highlighted title is the wanted one and then presses Enter. A menu that the chosen
// entry brings up in turn (an ISO's own loopback.cfg, which waits when the first menu had no
// time-out) gets Enter on its default entry, up to MENU_CHOICE_FOLLOW_MENUS menus.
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
    std::string wanted;
    std::set<std::string> seen;
    uint64_t last_change;     // highlight count when the last key was sent
    long long key_sent_at;    // -1 before the first key
    int followed;             // menus after the choice that got Enter
    std::string entered;      // title of the entry Enter was pressed on last
};

void menu_choice_init(menu_choice *menu, const std::string &wanted);
// Walks the whole menu down to the entry stop (or its end), collecting the titles.
void menu_choice_init_list(menu_choice *menu, const std::string &stop);
// Looks at the highlight and puts the keys to type into *keys (possibly none). Returns -1 when the
// menu has been walked through without finding the entry, else 0.
int menu_choice_step(menu_choice *menu, const serial_watch &watch, long long now_ms,
                     std::string *keys);
