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

// Shell prompts: the analyzer's once the kernel has started (a finished line, or the unfinished
// last one), and a prompt of one's own wherever it comes.
TEST(SerialWatch, ShellPromptsAndAPromptOfOnesOwn)
{
    struct shell_case {
        const char *what;
        const char *console;
        const char *own;
        bool shell;   // shell_prompt or partial_shell_prompt
        bool own_seen;   // own_prompt_seen or partial_own_prompt
    };
    const shell_case cases[] = {
        {"busybox waiting", "[    0.0] Linux version 6.1\r\n[    0.9] Run /init as init process\r\n/ # \x1b[6n", "", true,
         false},
        {"kernel message after it", "[    0.0] Linux version 6.1\r\n/ # [    1.8] tsc: Refined TSC\r\n", "", true, false},
        {"before the kernel", "GRUB\r\n# ", "", false, false},
        {"a command after the prompt", "Linux version 6.1\r\n/ # ls\r\n", "", false, false},
        {"own prompt", "Linux version 6.1\r\nappliance ready> ", "ready>", false, true},
        {"own prompt on a finished line", "ready> \r\nmore\r\n", "ready> ", false, true},
        {"own prompt not at the end", "ready> set\r\n", "ready>", false, false},
    };
    for (const shell_case &c : cases) {
        std::string console = c.console;
        for (size_t piece : {size_t(1), size_t(3), console.size()}) {
            serial_watch w;
            serial_watch_init(&w, c.own);
            for (size_t pos = 0; pos < console.size(); pos += piece)
                serial_watch_feed(&w, console.data() + pos, std::min(piece, console.size() - pos));
            std::string where = std::string(c.what) + ", pieces of " + std::to_string(piece);
            EXPECT_EQ(w.shell_prompt || w.partial_shell_prompt, c.shell) << where;
            EXPECT_EQ(w.own_prompt_seen || w.partial_own_prompt, c.own_seen) << where;
            EXPECT_FALSE(w.login_prompt || w.partial_prompt) << where;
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
    // Whole only when nothing but the size and the method can follow the path; a cut title
    // never names one entry for sure.
    struct match_case {
        const char *title, *wanted;
        menu_title_match match;
    };
    const match_case cases[] = {
        {"/a.iso", "/a.iso", TITLE_WHOLE},
        {"/a.iso  (2 MiB, memdisk)", "/a.iso", TITLE_WHOLE},
        {"/a.iso  (1).iso  (2 MiB, memdisk)", "/a.iso", TITLE_OTHER},
        {"/a.iso  (1).iso  (2 MiB, memdisk)", "/a.iso  (1).iso", TITLE_WHOLE},
        {"/a.iso  (copy).iso  (2 MiB, live)", "/a.iso", TITLE_OTHER},
        {"/x/long.iso  (30 Mi>", "/x/long.iso", TITLE_CUT},
        {"/distros/gamma with a very long>", "/distros/gamma with a very long name.iso", TITLE_CUT},
        {"/distros/gamma with a very long>", "/distros/gamma", TITLE_OTHER},
    };
    for (const match_case &c : cases)
        EXPECT_EQ(serial_menu_title_match(c.title, c.wanted), c.match) << c.title << " / " << c.wanted;
}

// Drives menu_choice with the highlights a menu of the given titles shows, one per key.
struct menu_case {
    const char *what;
    std::vector<std::string> titles;   // in menu order; the highlight starts on the first
    bool wraps;                        // the highlight goes from the last entry to the first
    std::string wanted;
    int downs;                         // expected down keys before Enter; -1: not chosen
    size_t chosen_at;                  // the entry Enter was pressed on
    const char *failure;               // with downs -1: the start of the reason
};

// GRUB draws the entries of a menu one per screen row, from row 5, and moves the highlight one
// entry per arrow key.
struct menu_play {
    std::vector<std::string> titles;
    bool wraps;
    size_t at = 0;
    serial_watch w;
    menu_play(const std::vector<std::string> &t, bool wrap) : titles(t), wraps(wrap)
    {
        serial_watch_init(&w);
        show();
    }
    void show()
    {
        w.highlighted = titles[at];
        w.highlight_row = static_cast<unsigned>(5 + at);
        w.highlight_changes++;
    }
    void key(const std::string &keys)
    {
        if (keys == "\x1b[B" && (at + 1 < titles.size() || wraps)) {
            at = (at + 1) % titles.size();
            show();
        } else if (keys == "\x1b[A" && at > 0) {
            at--;
            show();
        }
    }
};

void choose_in(menu_choice *m, menu_play *play, int *downs, int *result)
{
    *downs = 0;
    *result = 0;
    for (long long now = 0; !m->chosen && *result == 0 && now < 120000; now += 100) {
        std::string keys;
        *result = menu_choice_step(m, play->w, now, &keys);
        EXPECT_TRUE(keys.empty() || keys == "\r" || keys == "\x1b[B" || keys == "\x1b[A");
        *downs += keys == "\x1b[B";
        play->key(keys);
    }
}

void expect_choice(const menu_case &c, const menu_choice &m, const menu_play &play, int downs, int result)
{
    if (c.downs < 0) {
        EXPECT_EQ(result, -1) << c.what;
        EXPECT_FALSE(m.chosen) << c.what;
        EXPECT_EQ(m.failure.rfind(c.failure, 0), 0u) << c.what << ": " << m.failure;
    } else {
        EXPECT_EQ(result, 0) << c.what << ": " << m.failure;
        EXPECT_TRUE(m.chosen) << c.what;
        EXPECT_EQ(downs, c.downs) << c.what;
        EXPECT_EQ(play.at, c.chosen_at) << c.what;
    }
}

const char long_a[] = "/distros/a distribution whose name goes on and on and on, version 2024.1>";

TEST(MenuChoice, WalksDownToTheEntryOrGivesUp)
{
    const menu_case cases[] = {
        {"first entry", {"/a.iso", "/b.iso"}, false, "/a.iso", 0, 0, nullptr},
        {"third entry", {"/a.iso", "/b.iso", "/c.iso", "Boot the next device"}, false, "/c.iso", 2, 2, nullptr},
        {"missing, menu stops at the end", {"/a.iso", "/b.iso"}, false, "/z.iso", -1, 0,
         "the boot menu has no entry /z.iso"},
        {"missing, menu wraps around", {"/a.iso", "/b.iso"}, true, "/z.iso", -1, 0,
         "the boot menu has no entry /z.iso"},
        // a path that begins with the wanted one and "  ("
        {"path holding the suffix's start", {"/a.iso  (1).iso  (2 MiB, live)", "/a.iso  (2 MiB, live)"}, false,
         "/a.iso", 1, 1, nullptr},
        // Two long paths that the menu cuts to the same title: not told apart, so refused.
        {"two cut titles alike", {"/a.iso", long_a, long_a, "Boot the next device"}, false,
         "/distros/a distribution whose name goes on and on and on, version 2024.1 server.iso", -1, 0,
         "the boot menu cuts the titles of 2 entries"},
        // One cut title only: the whole menu is seen (the last down key finds its end), then the
        // highlight goes back up to it.
        {"one cut title", {"/a.iso", long_a, "/z.iso", "Boot the next device"}, false,
         "/distros/a distribution whose name goes on and on and on, version 2024.1 server.iso", 4, 1, nullptr},
        {"one cut title, the last entry", {"/a.iso", long_a}, false,
         "/distros/a distribution whose name goes on and on and on, version 2024.1 server.iso", 2, 1, nullptr},
    };
    for (const menu_case &c : cases) {
        menu_choice m;
        menu_choice_init(&m, c.wanted);
        menu_play play(c.titles, c.wraps);
        int downs, result;
        choose_in(&m, &play, &downs, &result);
        expect_choice(c, m, play, downs, result);
    }
}

// --all-isos chooses an entry by its place in the listed menu, checked against its title.
TEST(MenuChoice, EntryByItsPlaceMustShowItsListedTitle)
{
    struct place_case {
        menu_case c;
        int index;
        std::string title;
    };
    const place_case cases[] = {
        {{"second of two alike", {"/a.iso", long_a, long_a, "Boot the next device"}, false, "", 2, 2, nullptr},
         2, long_a},
        {{"first of two alike", {long_a, long_a}, false, "", 0, 0, nullptr}, 0, long_a},
        {{"the menu changed", {"/a.iso", "/b.iso"}, false, "", -1, 0, "entry 2 of the boot menu is \"/b.iso\""},
         1, "/c.iso"},
        {{"the menu got shorter", {"/a.iso", "/b.iso"}, false, "", -1, 0, "the boot menu has no entry 3 (/c.iso)"},
         2, "/c.iso"},
    };
    for (const place_case &p : cases) {
        menu_choice m;
        menu_choice_init_at(&m, p.index, p.title);
        menu_play play(p.c.titles, p.c.wraps);
        int downs, result;
        choose_in(&m, &play, &downs, &result);
        expect_choice(p.c, m, play, downs, result);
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
