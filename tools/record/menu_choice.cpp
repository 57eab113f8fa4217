#include "menu_choice.h"

namespace {

const char key_down[] = "\x1b[B";
const char key_enter[] = "\r";
// GRUB redraws the highlight right after a key; when it does not, the highlight is on the last
// entry (or the menu is gone).
const long long move_wait_ms = 10000;

} // namespace

void menu_choice_init(menu_choice *menu, const std::string &wanted)
{
    menu->active = !wanted.empty();
    menu->chosen = false;
    menu->wanted = wanted;
    menu->seen.clear();
    menu->last_change = 0;
    menu->key_sent_at = -1;
    menu->followed = 0;
    menu->entered.clear();
    menu->listing = false;
    menu->listed = false;
    menu->stop.clear();
    menu->titles.clear();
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
    bool moved = watch.highlight_changes > menu->last_change &&
                 menu->seen.count(watch.highlighted) == 0;
    if (menu->listing) {
        if (menu->listed)
            return 0;
        if (menu->key_sent_at >= 0 && !moved) {
            // The highlight stays on the last entry: the whole menu is listed.
            if (now_ms - menu->key_sent_at >= move_wait_ms)
                menu->listed = true;
            return 0;
        }
        menu->last_change = watch.highlight_changes;
        menu->key_sent_at = now_ms;
        if (watch.highlighted == menu->stop) {
            menu->listed = true;
            return 0;
        }
        menu->seen.insert(watch.highlighted);
        menu->titles.push_back(watch.highlighted);
        *keys = key_down;
        return 0;
    }
    if (menu->key_sent_at >= 0 && !moved) {
        // No new entry after the key: the highlight stays on the last entry or came back to one
        // already passed, so the menu has no such entry.
        return now_ms - menu->key_sent_at >= move_wait_ms ? -1 : 0;
    }
    menu->last_change = watch.highlight_changes;
    menu->key_sent_at = now_ms;
    if (serial_menu_title_matches(watch.highlighted, menu->wanted)) {
        menu->chosen = true;
        menu->entered = watch.highlighted;
        *keys = key_enter;
        return 0;
    }
    menu->seen.insert(watch.highlighted);
    *keys = key_down;
    return 0;
}
