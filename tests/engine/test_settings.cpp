/*
 * Drives the settings load and save code through its globals: g_ini_file names the file, and
 * g_cur_language, g_cur_part_style and g_cur_show_all hold the values. A test sets the globals and
 * saves, or writes a file and loads, then compares the exact text, the globals or the captured
 * log. The globals outlive a single test, so the fixture clears the values and points the path
 * into its own temporary directory before each one. Later tests aim the path at places where a
 * save must fail.
 */
#include "settings.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "log_capture.h"

namespace {

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        snprintf(g_ini_file, sizeof(g_ini_file), "%s", dir.file("Tarnwick2Disk.ini").c_str());
        g_cur_language[0] = '\0';
        g_cur_part_style = 0;
        g_cur_show_all = 0;
    }
    void write_ini(const std::string &text) { tarn_test::write_file(g_ini_file, text.data(), text.size()); }
    std::string read_ini()
    {
        std::vector<unsigned char> d = tarn_test::read_file(g_ini_file);
        return std::string(d.begin(), d.end());
    }
    tarn_test::TempDir dir;
};

} // namespace

TEST_F(SettingsTest, SaveWritesFourLines)
{
    snprintf(g_cur_language, sizeof(g_cur_language), "%s", "Deutsch");
    g_cur_part_style = 1;
    g_cur_show_all = 1;
    tarnwick_http_save_cfg();
    EXPECT_EQ(read_ini(), "[Tarnwick]\nLanguage=Deutsch\nPartStyle=1\nShowAllDevice=1\n");

    // Cleared so that the values checked below can only have come from the file, not from the
    // assignments before the save.
    g_cur_language[0] = '\0';
    g_cur_part_style = 0;
    g_cur_show_all = 0;
    tarnwick_load_cfg();
    EXPECT_STREQ(g_cur_language, "Deutsch");
    EXPECT_EQ(g_cur_part_style, 1u);
    EXPECT_EQ(g_cur_show_all, 1);
}

TEST_F(SettingsTest, LoadFollowsLineRules)
{
    struct Case {
        const char *name;
        std::string text;
        // Null stands for the cut-off case, where 126 letters L are expected out of the 200
        // written.
        const char *language;
        // Unsigned, so the text " -1x" reads as -1 and is stored as 4294967295; text without
        // digits, such as "abc", gives 0.
        uint32_t style;
        int show_all;
    } cases[] = {
        {"missing file", "", "", 0, 0},
        {"crlf and trailing blanks", "[Tarnwick]\r\nLanguage=English (US) \t\r\nPartStyle=1\r\n", "English (US)", 1, 0},
        {"later key overrides", "PartStyle=1\nPartStyle=0\nShowAllDevice=3\n", "", 0, 3},
        {"strtol rules", "PartStyle= -1x\nShowAllDevice=abc\n", "", 4294967295u, 0},
        {"keys are case-sensitive and start the line", "language=x\n PartStyle=1\nShowAllDevice=7", "", 0, 7},
        {"language cut at 126 bytes", "Language=" + std::string(200, 'L') + "\n", nullptr, 0, 0},
        // A line longer than the reader's 255 characters arrives in pieces; the second piece starts a key.
        {"long line in pieces", std::string(255, 'z') + "PartStyle=1\n", "", 1, 0},
    };
    for (const Case &c : cases) {
        // Run again by hand for each case: otherwise "English (US)" from one case could pass for a
        // value loaded in the next, which has no Language line.
        SetUp();
        if (std::string(c.name) != "missing file")
            write_ini(c.text);
        tarnwick_load_cfg();
        if (c.language)
            EXPECT_STREQ(g_cur_language, c.language) << c.name;
        else
            EXPECT_EQ(std::string(g_cur_language), std::string(126, 'L')) << c.name;
        EXPECT_EQ(g_cur_part_style, c.style) << c.name;
        EXPECT_EQ(g_cur_show_all, c.show_all) << c.name;
        remove(g_ini_file);
    }
}

TEST_F(SettingsTest, UnwritableFileIsLoggedAndSettingsStay)
{
    LogCapture log;
    // The parent directory does not exist, so opening fails with ENOENT, the code 2 in the
    // expected message.
    snprintf(g_ini_file, sizeof(g_ini_file), "%s", "/nonexistent-dir/Tarnwick2Disk.ini");
    g_cur_part_style = 1;
    tarnwick_http_save_cfg();
    EXPECT_EQ(log.messages(), "Failed to open /nonexistent-dir/Tarnwick2Disk.ini code:2\n");
    EXPECT_EQ(g_cur_part_style, 1u);
}

// A device node or a directory named as the settings file is left as it is: a rename over
// "-i /dev/null" would replace the machine's /dev/null with a regular file.
TEST_F(SettingsTest, DeviceOrDirectoryAtThePathIsLeftAlone)
{
    std::string dev = dir.file("null");
    if (mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device node here (needs root): " << strerror(errno);
    std::string sub = dir.file("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    for (const std::string &path : {dev, sub}) {
        LogCapture log;
        snprintf(g_ini_file, sizeof(g_ini_file), "%s", path.c_str());
        tarnwick_http_save_cfg();
        EXPECT_EQ(log.messages(), "Failed to write " + path + ": not a regular file\n");
        struct stat st;
        // lstat looks at the path itself; had the save renamed a file over it, the type would now
        // be regular.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(path == dev ? S_ISCHR(st.st_mode) : S_ISDIR(st.st_mode)) << path;
    }
}
