#include "menu_choice.h"

namespace {

const char key_down[] = "\x1b[B";
const char key_up[] = "\x1b[A";
const char key_enter[] = "\r";
// GRUB redraws the highlight right after a key; when it does not, the highlight is on the last
// entry (or the menu is gone).
const long long move_wait_ms = 10000;

// An entry as the walk tells it from the others: two entries may show the same (cut) title, but
// not in the same row of the screen.
std::string entry_key(const serial_watch &watch)
{
    return std::to_string(watch.highlight_row) + ":" + watch.highlighted;
}

int give_up(menu_choice *menu, const std::string &why)
{
    menu->failure = why;
    return -1;
}

int press_enter(menu_choice *menu, const serial_watch &watch, std::string *keys)
{
    menu->chosen = true;
    menu->entered = watch.highlighted;
    *keys = key_enter;
    return 0;
}

} // namespace

void menu_choice_init(menu_choice *menu, const std::string &wanted)
{
    menu->active = !wanted.empty();
    menu->chosen = false;
    menu->wanted = wanted;
    menu->wanted_index = -1;
    menu->wanted_title.clear();
    menu->seen.clear();
    menu->position = -1;
    menu->cut_matches = 0;
    menu->cut_key.clear();
    menu->returning = false;
    menu->failure.clear();
    menu->last_change = 0;
    menu->key_sent_at = -1;
    menu->followed = 0;
    menu->entered.clear();
    menu->listing = false;
    menu->listed = false;
    menu->stop.clear();
    menu->titles.clear();
}

void menu_choice_init_at(menu_choice *menu, int index, const std::string &title)
{
    menu_choice_init(menu, title);
    menu->active = index >= 0;
    menu->wanted_index = index;
    menu->wanted_title = title;
}

void menu_choice_init_list(menu_choice *menu, const std::string &stop)
{
    menu_choice_init(menu, "");
    menu->active = true;
    menu->listing = true;
    menu->stop = stop;
}

int menu_choice_step(menu_choice *menu, const serial_watch &watch, long long now_ms,
                     std::string *keys)
{
    keys->clear();
    if (!menu->active || watch.highlight_changes == 0)
        return 0;
    if (menu->chosen) {
        // A highlight with another title than the entry Enter went to is a menu of its own; the
        // menu just left may be drawn once more while GRUB takes the key.
        if (watch.highlight_changes > menu->last_change) {
            menu->last_change = watch.highlight_changes;
            if (watch.highlighted != menu->entered && menu->followed < MENU_CHOICE_FOLLOW_MENUS) {
                menu->entered = watch.highlighted;
                menu->key_sent_at = now_ms;
                menu->followed++;
                *keys = key_enter;
            }
        }
        return 0;
    }
    const std::string key = entry_key(watch);
    if (menu->returning) {
        // Up, one entry per key, to the only cut title that could be the wanted entry.
        if (watch.highlight_changes > menu->last_change) {
            menu->last_change = watch.highlight_changes;
            menu->key_sent_at = now_ms;
            if (key == menu->cut_key)
                return press_enter(menu, watch, keys);
            *keys = key_up;
            return 0;
        }
        if (now_ms - menu->key_sent_at >= move_wait_ms)
            return give_up(menu, "the boot menu's highlight did not go back up to " + menu->wanted);
        return 0;
    }
    bool moved = watch.highlight_changes > menu->last_change && menu->seen.count(key) == 0;
    if (menu->key_sent_at >= 0 && !moved) {
        // No new entry after the key: the highlight stays on the last entry or came back to one
        // already passed, so the whole menu has been seen.
        if (now_ms - menu->key_sent_at < move_wait_ms)
            return 0;
        if (menu->listing) {
            menu->listed = true;
            return 0;
        }
        if (menu->cut_matches == 1 && key == menu->cut_key)
            return press_enter(menu, watch, keys);
        if (menu->cut_matches == 1) {
            menu->returning = true;
            menu->last_change = watch.highlight_changes;
            menu->key_sent_at = now_ms;
            *keys = key_up;
            return 0;
        }
        if (menu->cut_matches > 1)
            return give_up(menu, "the boot menu cuts the titles of " + std::to_string(menu->cut_matches) +
                                     " entries that could be " + menu->wanted +
                                     " to the same start, so which one it is cannot be told");
        if (menu->wanted_index >= 0)
            return give_up(menu, "the boot menu has no entry " + std::to_string(menu->wanted_index + 1) + " (" +
                                     menu->wanted_title + ")");
        return give_up(menu, "the boot menu has no entry " + menu->wanted);
    }
    if (menu->listing && menu->listed)
        return 0;
    menu->last_change = watch.highlight_changes;
    menu->key_sent_at = now_ms;
    menu->position++;
    menu->seen.insert(key);
    if (menu->listing) {
        if (watch.highlighted == menu->stop) {
            menu->listed = true;
            return 0;
        }
        menu->titles.push_back(watch.highlighted);
    } else if (menu->wanted_index >= 0) {
        if (menu->position == menu->wanted_index) {
            if (watch.highlighted == menu->wanted_title)
                return press_enter(menu, watch, keys);
            return give_up(menu, "entry " + std::to_string(menu->position + 1) + " of the boot menu is \"" +
                                     watch.highlighted + "\", not \"" + menu->wanted_title + "\" as listed");
        }
    } else {
        menu_title_match match = serial_menu_title_match(watch.highlighted, menu->wanted);
        if (match == TITLE_WHOLE)
            return press_enter(menu, watch, keys);
        if (match == TITLE_CUT) {
            menu->cut_matches++;
            menu->cut_key = key;
        }
    }
    *keys = key_down;
    return 0;
}
