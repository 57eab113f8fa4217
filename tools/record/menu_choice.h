#pragma once
// Chooses one entry of a GRUB menu shown on the serial console: it moves the highlight down
// until the highlighted title is the wanted one and then presses Enter.
#include "serial_watch.h"

#include <set>
#include <string>

struct menu_choice {
    bool active;              // an entry is to be chosen
    bool chosen;              // Enter was pressed on it
    std::string wanted;
    std::set<std::string> seen;
    uint64_t last_change;     // highlight count when the last key was sent
    long long key_sent_at;    // -1 before the first key
};

void menu_choice_init(menu_choice *menu, const std::string &wanted);
// Looks at the highlight and puts the keys to type into *keys (possibly none). Returns -1 when the
// menu has been walked through without finding the entry, else 0.
int menu_choice_step(menu_choice *menu, const serial_watch &watch, long long now_ms,
                     std::string *keys);
