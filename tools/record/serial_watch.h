#pragma once
// Follows the guest's serial console while it arrives: the lines and the furthest boot stage so
// far (by the analyzer's own line classifier), a login prompt, a kernel panic, and the entry a
// GRUB menu highlights on a serial terminal.
#include <cstddef>
#include <cstdint>
#include <string>

enum { SERIAL_WATCH_LINE_LIMIT = 4096 };  // longer lines are judged by their first 4096 bytes

struct serial_watch {
    std::string line;             // the current line, without its line end, cut at the limit
    uint64_t bytes;
    uint64_t lines;               // complete lines that are not empty
    uint32_t stage;               // furthest stage so far; error once an error line was seen
    bool login_prompt;            // a line ended in "login:", or a kernel message broke in after it
    // The current, unfinished line ends in "login:": a prompt waits for input without a line end,
    // but a line such as "Last login: ..." may also be in the middle of arriving, so the caller
    // takes it for a prompt only when nothing more arrives for a moment.
    bool partial_prompt;
    // Shell prompts: the analyzer's ("/ # ", "root@host:~# ", "$ ") once the kernel has started,
    // and a prompt of one's own (own_prompt, "" for none). A line ending in one is a prompt; the
    // current, unfinished line is one only once nothing more arrives for a moment, as above.
    std::string own_prompt;
    bool kernel_started;          // a line of the kernel's stage or a later one was seen
    bool shell_prompt;
    bool partial_shell_prompt;
    bool own_prompt_seen;
    bool partial_own_prompt;
    bool panic;                   // "Kernel panic - not syncing" was seen
    bool panic_end;               // the "---[ end Kernel panic" line that closes the panic report
    // GRUB menu: GRUB draws the highlighted entry in reverse video ("ESC[7m", a cursor move, then
    // "*" and the title, padded with blanks; a title too long for the box ends in ">").
    std::string menu_tail;        // the last bytes, so a highlight split between pieces is found
    std::string highlighted;      // title of the entry highlighted last
    unsigned highlight_row;       // the screen row it was drawn in
    uint64_t highlight_changes;   // number of highlights drawn so far
};

// own_prompt: a prompt of one's own to look for, or "" for none.
void serial_watch_init(serial_watch *watch, const std::string &own_prompt = std::string());
void serial_watch_feed(serial_watch *watch, const char *data, size_t len);

// How a highlighted menu title (as GRUB drew it) names the entry wanted: not at all; whole (the
// title is wanted, or the Tarnwick menu's "PATH  (SIZE, HOW IT BOOTS)" with PATH wanted); or only
// by its start, because GRUB cut the title (ending it with ">") and other entries could begin
// the same.
enum menu_title_match { TITLE_OTHER, TITLE_WHOLE, TITLE_CUT };
menu_title_match serial_menu_title_match(const std::string &highlighted, const std::string &wanted);
// True when the title is wanted, whole or cut.
bool serial_menu_title_matches(const std::string &highlighted, const std::string &wanted);
