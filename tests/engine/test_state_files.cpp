// The log and the settings file are opened as root in directories others may write to: never
// through a symbolic link, never a FIFO or device, and the settings are replaced by a rename.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log.h"
#include "log_capture.h"
#include "settings.h"
#include "test_util.h"

namespace {

std::string read_text(const std::string &path)
{
    std::vector<unsigned char> d = tarn_test::read_file(path);
    return std::string(d.begin(), d.end());
}

// Runs fn in a child that is killed after 10 s; true when it finished by itself with status 0.
template <typename Fn> bool finishes_in_time(Fn fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        alarm(10);
        fn();
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What a user could plant at the path of a file root writes.
enum plant { PLANT_SYMLINK, PLANT_FIFO, PLANT_DIRECTORY };

void make_plant(plant p, const std::string &path, const std::string &target)
{
    switch (p) {
    case PLANT_SYMLINK:
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        break;
    case PLANT_FIFO:
        ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
        break;
    case PLANT_DIRECTORY:
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        break;
    }
}

const struct {
    const char *name;
    plant kind;
} kPlants[] = {{"symbolic link", PLANT_SYMLINK}, {"FIFO", PLANT_FIFO}, {"directory", PLANT_DIRECTORY}};

} // namespace

TEST(LogFile, NeverWrittenThroughAPlantedFile)
{
    for (const auto &c : kPlants) {
        SCOPED_TRACE(c.name);
        tarn_test::TempDir dir;
        std::string target = dir.file("victim");
        ASSERT_TRUE(tarn_test::write_file(target, "keep\n", 5));
        std::string log = dir.file("log.txt");
        make_plant(c.kind, log, target);
        // Start-up and an entry must neither block on a FIFO nor append to the link's target.
        EXPECT_TRUE(finishes_in_time([&] {
            tarnwick_log_init(log.c_str());
            tarnwick_syslog(1, "entry\n");
        }));
        tarnwick_log_init(log.c_str());
        tarnwick_syslog(1, "entry\n");
        EXPECT_EQ(read_text(target), "keep\n");
        struct stat st;
        ASSERT_EQ(lstat(log.c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode));
    }
    snprintf(g_log_file, sizeof(g_log_file), "/dev/null");
}

TEST(LogFile, RegularFileIsAppendedTo)
{
    tarn_test::TempDir dir;
    std::string log = dir.file("log.txt");
    ASSERT_TRUE(tarn_test::write_file(log, "old\n", 4));
    EXPECT_EQ(tarnwick_log_init(log.c_str()), 4);
    tarnwick_syslog(1, "new\n");
    std::string text = read_text(log);
    EXPECT_EQ(text.substr(0, 4), "old\n");
    EXPECT_EQ(text.substr(text.size() - 4), "new\n");
    snprintf(g_log_file, sizeof(g_log_file), "/dev/null");
}

TEST(SettingsFile, PlantedFileGivesTheDefaultsAndIsReplacedOnSave)
{
    for (const auto &c : kPlants) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        tarn_test::TempDir dir;
        std::string target = dir.file("victim.ini");
        const std::string planted = "[Tarnwick]\nLanguage=Planted\nPartStyle=1\nShowAllDevice=1\n";
        ASSERT_TRUE(tarn_test::write_file(target, planted.data(), planted.size()));
        std::string ini = dir.file("Tarnwick2Disk.ini");
        make_plant(c.kind, ini, target);
        snprintf(g_ini_file, sizeof(g_ini_file), "%s", ini.c_str());
        g_cur_language[0] = '\0';
        g_cur_part_style = 0;
        g_cur_show_all = 0;
        EXPECT_TRUE(finishes_in_time([] { tarnwick_load_cfg(); }));
        tarnwick_load_cfg();
        EXPECT_STREQ(g_cur_language, "");
        EXPECT_EQ(g_cur_part_style, 0u);
        EXPECT_EQ(g_cur_show_all, 0);
        EXPECT_NE(log.messages().find("settings file " + ini + " is "), std::string::npos) << log.messages();

        snprintf(g_cur_language, sizeof(g_cur_language), "English (English)");
        EXPECT_TRUE(finishes_in_time([] { tarnwick_http_save_cfg(); }));
        tarnwick_http_save_cfg();
        EXPECT_EQ(read_text(target), planted);
        struct stat st;
        ASSERT_EQ(lstat(ini.c_str(), &st), 0);
        if (c.kind == PLANT_DIRECTORY) {
            // A directory cannot be renamed over: the write fails and says so.
            EXPECT_NE(log.messages().find("Failed to write " + ini), std::string::npos) << log.messages();
        } else {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(read_text(ini), "[Tarnwick]\nLanguage=English (English)\nPartStyle=0\nShowAllDevice=0\n");
        }
        // No temporary file is left beside it.
        std::string left;
        tarn_test::run("ls -A " + dir.path(), &left);
        EXPECT_EQ(left, "Tarnwick2Disk.ini\nvictim.ini\n");
    }
}
