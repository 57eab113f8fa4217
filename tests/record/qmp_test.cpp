// The recorder's QMP messages as QEMU writes them and as no QEMU should, the menu walk that lists a
// Tarnwick menu, and the --all-isos table.
#include "all_isos.h"
#include "menu_choice.h"
#include "qmp.h"
#include "serial_watch.h"

#include <gtest/gtest.h>

namespace {

// Fields that do not belong to a message's kind must come back empty. Objects inside "data" are
// flattened with dots, so "type" within "info" becomes "info.type", and numbers and booleans
// arrive as text. An error is joined as class, colon and description.
TEST(Qmp, MessagesOfEachKind)
{
    struct message_case {
        const char *line;
        qmp_kind kind;
        const char *id, *event, *error;
        std::map<std::string, std::string> data;
    };
    // The keys come in differing order, with "id" or "timestamp" first or last, so the parser may
    // not depend on it. The greeting still carries its carriage return. In the last case the
    // surrogate pair d83d and de00 is one character, U+1F600, and must become the four UTF-8 bytes
    // F0 9F 98 80.
    const message_case cases[] = {
        {"{\"QMP\": {\"version\": {\"qemu\": {\"micro\": 22, \"minor\": 2, \"major\": 7}, \"package\": "
         "\"Debian 1:7.2+dfsg-7\"}, \"capabilities\": [\"oob\"]}}\r", QMP_GREETING, "", "", "", {}},
        {"{\"return\": {}, \"id\": \"capabilities\"}", QMP_RETURN, "capabilities", "", "", {}},
        {"{\"id\": \"screenshot-3\", \"error\": {\"class\": \"GenericError\", \"desc\": \"no \\\"console\\\"\"}}",
         QMP_ERROR, "screenshot-3", "", "GenericError: no \"console\"", {}},
        {"{\"timestamp\": {\"seconds\": 1766300000, \"microseconds\": 12}, \"event\": \"GUEST_PANICKED\", "
         "\"data\": {\"action\": \"pause\", \"info\": {\"type\": \"hyper-v\", \"arg1\": 0}}}",
         QMP_EVENT, "", "GUEST_PANICKED", "", {{"action", "pause"}, {"info.type", "hyper-v"}, {"info.arg1", "0"}}},
        {"{\"event\": \"SHUTDOWN\", \"data\": {\"guest\": true, \"reason\": \"guest-shutdown\"}, \"timestamp\": "
         "{\"seconds\": 1, \"microseconds\": 2}}", QMP_EVENT, "", "SHUTDOWN", "", {{"guest", "true"}, {"reason", "guest-shutdown"}}},
        {"{\"event\": \"STOP\", \"timestamp\": {\"seconds\": 1, \"microseconds\": 2}}", QMP_EVENT, "", "STOP", "", {}},
        {"{\"event\": \"X\", \"data\": {\"s\": \"caf\\u00e9 \\ud83d\\ude00\"}}", QMP_EVENT, "", "X", "",
         {{"s", "caf\xC3\xA9 \xF0\x9F\x98\x80"}}},
    };
    for (const message_case &c : cases) {
        qmp_message m;
        std::string why;
        ASSERT_EQ(qmp_parse_line(c.line, &m, &why), 0) << c.line << "\n" << why;
        EXPECT_EQ(m.kind, c.kind) << c.line;
        EXPECT_EQ(m.id, c.id) << c.line;
        EXPECT_EQ(m.event, c.event) << c.line;
        EXPECT_EQ(m.error, c.error) << c.line;
        EXPECT_EQ(m.data, c.data) << c.line;
    }
}

TEST(Qmp, LinesThatAreNoQmpAreRefused)
{
    // One object nested 40 levels deep with all its braces closed, which must end in an ordinary
    // refusal like the short lines.
    std::string deep;
    for (int i = 0; i < 40; i++)
        deep += "{\"a\": ";
    deep += "1";
    for (int i = 0; i < 40; i++)
        deep += "}";
    // Some lines are broken JSON, such as the trailing comma or the raw line break inside a
    // string. Others are sound JSON but no message: an array, an event name that is empty or has a
    // blank, an event that is also a return, an id alone.
    const std::string cases[] = {
        "", "not json", "[1, 2]", "\"string\"", "{\"return\": {}", "{\"return\": {}} trailing",
        "{\"return\": {},}", "{\"return\" {}}", "{return: {}}", "{\"event\": \"a b\"}", "{\"event\": \"\"}",
        "{\"event\": \"X\", \"return\": {}}", "{\"id\": \"x\"}", "{\"event\": \"X\", \"data\": {\"s\": \"\\ud800\"}}",
        "{\"event\": \"X\", \"data\": {\"s\": \"\\q\"}}", "{\"event\": \"X\", \"data\": {\"n\": 01.}}",
        "{\"event\": \"X\", \"data\": {\"s\": \"a\nb\"}}", "{\"event\": \"X\", \"data\": tru}", deep,
    };
    for (const std::string &line : cases) {
        qmp_message m;
        std::string why;
        EXPECT_EQ(qmp_parse_line(line, &m, &why), -1) << line;
        // A refusal has to come with a reason.
        EXPECT_FALSE(why.empty()) << line;
    }
}

TEST(Qmp, CommandsAndLines)
{
    // With no arguments the "arguments" key is left out altogether. The line feed at the end is
    // part of the command.
    EXPECT_EQ(qmp_command("qmp_capabilities", {}, "capabilities"),
              "{\"execute\": \"qmp_capabilities\", \"id\": \"capabilities\"}\n");
    // Quotes and backslashes in a value must be escaped, or a path holding them would break the
    // JSON line.
    EXPECT_EQ(qmp_command("screendump", {{"filename", "/log \"dir\"\\x/screen-01-end.png"}, {"format", "png"}}, "s1"),
              "{\"execute\": \"screendump\", \"arguments\": {\"filename\": \"/log \\\"dir\\\"\\\\x/screen-01-end.png\", "
              "\"format\": \"png\"}, \"id\": \"s1\"}\n");
    // The reader keeps an unfinished line between calls: the first piece yields nothing, and the
    // second completes it. The carriage return before the line feed is removed.
    qmp_reader r = {};
    std::vector<std::string> lines;
    qmp_reader_feed(&r, "{\"a\"", 4, &lines);
    EXPECT_TRUE(lines.empty());
    qmp_reader_feed(&r, ": 1}\r\n{\"b\": 2}\n{", 17, &lines);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "{\"a\": 1}");
    EXPECT_EQ(lines[1], "{\"b\": 2}");
    // An over-long line is dropped whole, the next one is read again.
    lines.clear();
    // The line feed that ends this line comes only with the next call, so the reader must still
    // know then that it is dropping a line. Just the "{}" behind it comes out.
    std::string big(QMP_LINE_LIMIT + 10, 'x');
    qmp_reader_feed(&r, big.data(), big.size(), &lines);
    qmp_reader_feed(&r, "\n{}\n", 4, &lines);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "{}");
}

// The menu walked from top to bottom for --all-isos: every title up to "Boot the next device",
// or to the last entry when the menu has none.
TEST(MenuChoice, ListingWalksTheWholeMenu)
{
    // The ">" at the end marks a title the menu has cut.
    const char cut[] = "/distros/a distribution whose name goes on and on and on, version 2024.1>";
    struct list_case {
        std::vector<std::string> titles;
        std::vector<std::string> listed;
    };
    const list_case cases[] = {
        {{"/a.iso", "/dir/b.iso", "Boot the next device", "Reboot"}, {"/a.iso", "/dir/b.iso"}},
        {{"No .iso files on the data partition (hd0,gpt1)", "Boot the next device"},
         {"No .iso files on the data partition (hd0,gpt1)"}},
        {{"/only.iso"}, {"/only.iso"}},
        // two entries whose titles the menu cut to the same text, in rows of their own
        {{"/a.iso", cut, cut, "Boot the next device"}, {"/a.iso", cut, cut}},
    };
    for (const list_case &c : cases) {
        menu_choice m;
        menu_choice_init_list(&m, "Boot the next device");
        serial_watch w;
        serial_watch_init(&w);
        // From here the test plays the menu itself: it sets the fields of the watch by hand
        // instead of feeding serial output. Entry number at is shown in row 5 + at, so the third
        // entry is in row 7.
        size_t at = 0;
        w.highlighted = c.titles[0];
        w.highlight_row = 5;
        w.highlight_changes = 1;
        // The clock is made up and moves by 100 a step, so waits inside menu_choice_step cost no
        // real time. A walk that never finishes stops after 600 steps and fails the check of
        // m.listed below.
        for (long long now = 0; !m.listed && now < 60000; now += 100) {
            std::string keys;
            EXPECT_EQ(menu_choice_step(&m, w, now, &keys), 0);
            // Enter would start the highlighted entry, and a listing may only look.
            EXPECT_NE(keys, "\r");
            // This is the down arrow's escape sequence. On the last entry the key changes nothing,
            // which is the only sign of the end in a menu without "Boot the next device", such as
            // the one holding just "/only.iso".
            if (keys == "\x1b[B" && at + 1 < c.titles.size()) {
                w.highlighted = c.titles[++at];
                // Row and change count move even when the next title reads the same. Without them
                // the second cut title would look like a key press that had no effect.
                w.highlight_row = static_cast<unsigned>(5 + at);
                w.highlight_changes++;
            }
        }
        EXPECT_TRUE(m.listed);
        EXPECT_EQ(m.titles, c.listed);
        EXPECT_FALSE(m.chosen);
    }
    // The ISOs of the listing, each with its place and its title as shown; a cut title keeps its
    // place in its name, so the table tells the two apart.
    std::vector<menu_iso> isos =
        all_isos_from_menu({"/a.iso  (30 MiB, live)", "    - check its SHA-256 against a.iso.sha256", cut, cut,
                            "/a.iso  (1).iso  (2 MiB, memdisk)"});
    // Five titles give four ISOs. The indented checksum line is not one but keeps its place, so
    // the cut titles have index 2 and 3, and their names count from 1 as menu entries 3 and 4.
    ASSERT_EQ(isos.size(), 4u);
    EXPECT_EQ(isos[0].index, 0);
    EXPECT_EQ(isos[0].name, "/a.iso");
    EXPECT_EQ(isos[1].index, 2);
    EXPECT_EQ(isos[1].title, cut);
    EXPECT_EQ(isos[1].name, std::string(cut) + " (menu entry 3, its title cut by the menu)");
    EXPECT_EQ(isos[2].name, std::string(cut) + " (menu entry 4, its title cut by the menu)");
    // Only the last bracket, with size and method, is taken off; the "(1)" before it belongs to
    // the file name.
    EXPECT_EQ(isos[3].name, "/a.iso  (1).iso");
}

TEST(AllIsos, MethodFromTheConsoleAndTheTable)
{
    struct method_case {
        const char *serial;
        int followed;
        bool uefi;
        const char *method;
    };
    const method_case cases[] = {
        {"[    0.0] Command line: BOOT_IMAGE=/boot/vmlinuz iso_path=/a.iso\n", 1, false, "loopback.cfg"},
        {"Loading the whole of /w.iso into memory ...\n", 0, false, "memdisk"},
        {"[    0.0] Command line: BOOT_IMAGE=(tarnloop)/casper/vmlinuz boot=casper iso-scan/filename=/u.iso\n", 0, true,
         "live layout (casper)"},
        {"Command line: boot=live components findiso=/d.iso", 0, false, "live layout (live-boot)"},
        {"Command line: archisobasedir=arch img_dev=/dev/disk/by-uuid/x img_loop=/a.iso", 0, false, "live layout (Arch)"},
        {"Command line: archisodevice=/dev/loop0 archisobasedir=arch rdinit=/tarnwick/init", 0, false, "live layout (Arch)"},
        {"Command line: root=live:CDLABEL=F iso-scan/filename=/f.iso rd.live.image", 0, false, "live layout (dracut)"},
        {"", 0, false, "live layout"},
        {"", 0, true, "live layout or UEFI loader"},
    };
    for (const method_case &c : cases)
        EXPECT_EQ(all_isos_method(c.serial, c.followed, c.uefi), c.method) << c.serial;

    std::vector<iso_result> results = {
        {"/broken.iso", false, "live layout", "failure (kernel)", "failure after 16.1 s", "", true, false},
        {"/distros/login.iso", true, "loopback.cfg", "success", "login after 17.0 s", "", true, true},
    };
    EXPECT_EQ(all_isos_table(results),
              "ISO                 firmware  method        verdict           time\n"
              "/broken.iso         BIOS      live layout   failure (kernel)  failure after 16.1 s\n"
              "/distros/login.iso  UEFI      loopback.cfg  success           login after 17.0 s\n");
}

} // namespace
