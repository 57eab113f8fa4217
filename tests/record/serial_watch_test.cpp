// Following the serial console while it arrives: stage, login prompt, panic, and the choice of a
// GRUB menu entry on a console recorded from a real GRUB.
#include "menu_choice.h"
#include "serial_parser.h"
#include "serial_watch.h"
#include "test_util.h"

#include <string>

#ifndef RECORD_FIXTURES
#error RECORD_FIXTURES must name the fixture directory
#endif

namespace {

struct watch_case {
    const char *what;
    const char *console;
    uint32_t stage;
    bool login_prompt;   // a prompt on a complete line, or as the unfinished last line
    bool panic;
    bool panic_end;
};

const watch_case watch_cases[] = {
    {"prompt without line end", "[    0.000000] Linux version 6.1\r\nWelcome to Debian\r\ndebian login: ",
     STAGE_LOGIN, true, false, false},
    {"prompt on a line of its own", "host login:\n", STAGE_LOGIN, true, false, false},
    {"kernel message after the prompt",
     "host login: [    2.453763] tsc: Refined TSC clocksource calibration\r\n[    3.1] more\r\n",
     STAGE_LOGIN, true, false, false},
    {"prompt then a half kernel stamp", "host login: [    2.45", STAGE_UNKNOWN, false, false, false},
    {"last login is no prompt", "Last login: Mon Dec 21 on ttyS0\n", STAGE_LOGIN, false, false, false},
    {"prompt text inside a line", "the login: prompt comes later\n", STAGE_LOGIN, false, false, false},
    {"panic report",
     "[ 1.0] Kernel panic - not syncing: Attempted to kill init!\n[ 1.1] ---[ end Kernel panic - not syncing ]---\n",
     STAGE_ERROR, false, true, true},
    // A line counts for the stage once it is complete; the panic is seen at once.
    {"panic without its end line", "Kernel panic - not syncing: VFS", STAGE_UNKNOWN, false, true, false},
    {"error stays after later stages", "Oops: 0000\nWelcome\n", STAGE_ERROR, false, false, false},
    {"stages only rise", "Linux version 6\nGRUB\n", STAGE_KERNEL_INIT, false, false, false},
};

TEST(SerialWatch, StagesPromptsAndPanicsInAnyPieces)
{
    for (const watch_case &c : watch_cases) {
        std::string console = c.console;
        for (size_t piece : {size_t(1), size_t(5), console.size()}) {
            serial_watch w;
            serial_watch_init(&w);
            for (size_t pos = 0; pos < console.size(); pos += piece)
                serial_watch_feed(&w, console.data() + pos, std::min(piece, console.size() - pos));
            std::string where = std::string(c.what) + ", pieces of " + std::to_string(piece);
            EXPECT_EQ(w.stage, c.stage) << where;
            EXPECT_EQ(w.login_prompt || w.partial_prompt, c.login_prompt) << where;
            EXPECT_EQ(w.panic, c.panic) << where;
            EXPECT_EQ(w.panic_end, c.panic_end) << where;
            EXPECT_EQ(w.bytes, console.size()) << where;
        }
    }
}

TEST(SerialWatch, LongLineIsJudgedByItsStart)
{
    serial_watch w;
    serial_watch_init(&w);
    std::string line = "Linux version " + std::string(1 << 20, 'x') + "\n";
    serial_watch_feed(&w, line.data(), line.size());
    EXPECT_EQ(w.stage, STAGE_KERNEL_INIT);
    EXPECT_EQ(w.lines, 1u);
    EXPECT_TRUE(w.line.empty());
}

// The console of a GRUB menu with the entries "/alpha.iso", "/distros/beta.iso", a title too long
// for the box and "Boot the next device", as GRUB 2.06 drew it while the highlight went down twice.
std::string grub_console()
{
    std::vector<unsigned char> bytes = tarn_test::read_file(std::string(RECORD_FIXTURES) + "/grub_menu_serial.bin");
    return std::string(bytes.begin(), bytes.end());
}

TEST(SerialWatch, HighlightedMenuEntryOfRealGrub)
{
    std::string console = grub_console();
    ASSERT_FALSE(console.empty());
    size_t first_move = console.find("\x1b[7m\x1b[6;3H");
    ASSERT_NE(first_move, std::string::npos);
    for (size_t piece : {size_t(1), size_t(13), console.size()}) {
        serial_watch w;
        serial_watch_init(&w);
        std::string before = console.substr(0, first_move);
        for (size_t pos = 0; pos < before.size(); pos += piece)
            serial_watch_feed(&w, before.data() + pos, std::min(piece, before.size() - pos));
        EXPECT_EQ(w.highlighted, "/alpha.iso") << piece;
        EXPECT_EQ(w.highlight_changes, 1u) << piece;
        std::string rest = console.substr(first_move);
        for (size_t pos = 0; pos < rest.size(); pos += piece)
            serial_watch_feed(&w, rest.data() + pos, std::min(piece, rest.size() - pos));
        EXPECT_EQ(w.highlight_changes, 3u) << piece;
        EXPECT_EQ(w.highlighted,
                  "/distros/gamma with a very long name that goes on and on and on and on and>")
            << piece;
    }
}

TEST(SerialWatch, CutTitlesMatchByTheirStart)
{
    const std::string cut = "/distros/gamma with a very long>";
    EXPECT_TRUE(serial_menu_title_matches(cut, "/distros/gamma with a very long name.iso"));
    EXPECT_FALSE(serial_menu_title_matches(cut, "/distros/gamma"));
    EXPECT_TRUE(serial_menu_title_matches("/a.iso", "/a.iso"));
    EXPECT_FALSE(serial_menu_title_matches("/a.iso", "/a.iso.bak"));
    EXPECT_FALSE(serial_menu_title_matches(">", "/x"));
    // the Tarnwick menu's "PATH  (SIZE, HOW IT BOOTS)", whole and cut
    EXPECT_TRUE(serial_menu_title_matches("/a.iso  (2 MiB, memdisk)", "/a.iso"));
    EXPECT_FALSE(serial_menu_title_matches("/a.iso  (2 MiB, memdisk)", "/a.is"));
    EXPECT_FALSE(serial_menu_title_matches("/a.iso.bak  (2 MiB, memdisk)", "/a.iso"));
    EXPECT_TRUE(serial_menu_title_matches("/x/long.iso  (30 Mi>", "/x/long.iso"));
    EXPECT_FALSE(serial_menu_title_matches("/x/long.iso  (30 Mi>", "/x/long"));
}

// Drives menu_choice with the highlights a menu of the given titles shows, one per key.
struct menu_case {
    const char *what;
    std::vector<std::string> titles;   // in menu order; the highlight starts on the first
    bool wraps;                        // the highlight goes from the last entry to the first
    std::string wanted;
    int downs;                         // expected down keys before Enter; -1: not found
};

TEST(MenuChoice, WalksDownToTheEntryOrGivesUp)
{
    const menu_case cases[] = {
        {"first entry", {"/a.iso", "/b.iso"}, false, "/a.iso", 0},
        {"third entry", {"/a.iso", "/b.iso", "/c.iso", "Boot the next device"}, false, "/c.iso", 2},
        {"missing, menu stops at the end", {"/a.iso", "/b.iso"}, false, "/z.iso", -1},
        {"missing, menu wraps around", {"/a.iso", "/b.iso"}, true, "/z.iso", -1},
    };
    for (const menu_case &c : cases) {
        menu_choice m;
        menu_choice_init(&m, c.wanted);
        serial_watch w;
        serial_watch_init(&w);
        size_t at = 0;
        w.highlighted = c.titles[0];
        w.highlight_changes = 1;
        long long now = 0;
        int downs = 0, result = 0;
        while (!m.chosen && result == 0 && now < 60000) {
            std::string keys;
            result = menu_choice_step(&m, w, now, &keys);
            if (keys == "\x1b[B") {
                downs++;
                if (at + 1 < c.titles.size() || c.wraps) {
                    at = (at + 1) % c.titles.size();
                    w.highlighted = c.titles[at];
                    w.highlight_changes++;
                }
            } else {
                EXPECT_TRUE(keys.empty() || keys == "\r") << c.what;
            }
            now += 100;
        }
        if (c.downs < 0) {
            EXPECT_EQ(result, -1) << c.what;
            EXPECT_FALSE(m.chosen) << c.what;
        } else {
            EXPECT_TRUE(m.chosen) << c.what;
            EXPECT_EQ(downs, c.downs) << c.what;
        }
    }
}

// After the choice, a menu that comes up later (the ISO's own) gets Enter on its default entry;
// the highlight of the menu just left, redrawn at once, does not, and neither do endless menus.
TEST(MenuChoice, MenusAfterTheChoiceGetEnter)
{
    menu_choice m;
    menu_choice_init(&m, "/login.iso");
    serial_watch w;
    serial_watch_init(&w);
    w.highlighted = "/login.iso";
    w.highlight_changes = 1;
    std::string keys;
    menu_choice_step(&m, w, 0, &keys);
    ASSERT_EQ(keys, "\r");
    w.highlight_changes = 2;   // the same menu, drawn again while GRUB takes the key
    menu_choice_step(&m, w, 200, &keys);
    EXPECT_EQ(keys, "");
    int enters = 0;
    for (int i = 0; i < 10; i++) {
        w.highlighted = "Live system " + std::to_string(i / 2);   // each menu drawn twice
        w.highlight_changes++;
        menu_choice_step(&m, w, 1000 + i * 100, &keys);
        enters += keys == "\r";
    }
    EXPECT_EQ(enters, MENU_CHOICE_FOLLOW_MENUS);
}

} // namespace
