// The real Tarnwick2Disk program from start to exit: its refusals and exit status, the package
// directory search, the log size rule, the options and the banners. The test plugin answers every
// box and closes the window once it has been shown. Everything the program reads is copied into a
// temporary directory that another user can read too.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include <QtGlobal>

#include "test_util.h"

using tarn_test::TempDir;

namespace {

struct ProgramRun {
    int status;
    std::string boxes; // "title|text" lines of the boxes shown
};

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(tmp.path().empty());
        chmod(tmp.path().c_str(), 0755);
        pkg = tmp.path() + "/pkg";
        ASSERT_EQ(sh("mkdir -p " + pkg + "/boot " + pkg + "/tool " + pkg + "/tarnwick && head -c 512 /dev/urandom > " +
                     pkg + "/boot/boot.img && echo 1.0.3 > " + pkg + "/tarnwick/version && cp '" TARN_GUI_FIXTURES
                     "/languages.json' " + pkg + "/tool/ && cp -r '" TARN_BOX_PLUGIN_DIR "' " + tmp.path() +
                     "/plugins && cp '" TARN_GUI_LSAN_SUPPRESSIONS "' " + tmp.path() + "/lsan.supp && chmod -R a+rX " +
                     tmp.path()),
                  0);
    }

    int sh(const std::string &cmd) { return tarn_test::run(cmd); }

    // Copies the program to dir (relative to the temporary directory) and runs it from cwd.
    ProgramRun start(const std::string &dir, const std::string &cwd, const std::string &args = "",
              const std::string &as_user = "")
    {
        std::string exe_dir = tmp.path() + "/" + dir;
        std::string boxes = tmp.path() + "/boxes.txt";
        unlink(boxes.c_str());
        EXPECT_EQ(sh("mkdir -p " + exe_dir + " && cp '" TARN_GUI_PROGRAM "' " + exe_dir + "/ && chmod -R a+rX " +
                     tmp.path() + " && touch " + boxes + " && chmod a+w " + boxes),
                  0);
        const char *asan = getenv("ASAN_OPTIONS");
        std::string env = "env QT_QPA_PLATFORM=offscreen QT_PLUGIN_PATH=" + tmp.path() +
                          "/plugins QT_QPA_GENERIC_PLUGINS=tarnanswer TARN_BOX_LOG=" + boxes + " LANG=C.UTF-8 " +
                          "ASAN_OPTIONS=" + (asan ? std::string(asan) + ":" : "") + "fast_unwind_on_malloc=0 " +
                          "LSAN_OPTIONS=suppressions=" + tmp.path() + "/lsan.supp ";
        std::string user = as_user.empty() ? "" : "setpriv --reuid=" + as_user + " --regid=" + as_user +
                                                      " --clear-groups ";
        ProgramRun r;
        r.status = tarn_test::run("cd " + cwd + " && " + user + env + "timeout 60 " + exe_dir + "/Tarnwick2Disk " + args);
        std::vector<unsigned char> b = tarn_test::read_file(boxes);
        r.boxes.assign(b.begin(), b.end());
        return r;
    }

    std::string read(const std::string &path)
    {
        std::vector<unsigned char> d = tarn_test::read_file(path);
        return std::string(d.begin(), d.end());
    }
    bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

    TempDir tmp;
    std::string pkg;
};

} // namespace

TEST_F(StartupTest, RefusalsAndPackageDirectorySearch)
{
    if (!tarn_test::is_root())
        GTEST_SKIP() << "needs root to run the program as root and as another user";
    struct Case {
        const char *what;
        const char *exe_dir;
        const char *user;
        int status;
        const char *box;
    } cases[] = {
        {"not root", "pkg", "65534", 1, "Error|Permission denied!\nPlease run with root privileges.\n"},
        {"six levels below", "pkg/a/b/c/d/e/f", "", 1, "Error|Please run under the correct directory.\n"},
        {"outside any package", "elsewhere", "", 1, "Error|Please run under the correct directory.\n"},
        {"in the package", "pkg", "", 0, ""},
        {"five levels below", "pkg/a/b/c/d/e", "", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink((pkg + "/log.txt").c_str());
        ProgramRun r = start(c.exe_dir, tmp.path(), "", c.user);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.boxes, c.box);
        // Only a run that got past both checks writes the log, in the package directory.
        EXPECT_EQ(exists(pkg + "/log.txt"), c.status == 0);
        EXPECT_FALSE(exists(tmp.path() + "/log.txt"));
    }
    std::string log = read(pkg + "/log.txt");
    EXPECT_NE(log.find("] ===================================================\n"), std::string::npos) << log;
    EXPECT_NE(log.find("===== Tarnwick2Disk 1.0.3 powered by QT " QT_VERSION_STR " =====\n"), std::string::npos);
    EXPECT_NE(log.find("log file is <./log.txt> lastsize:0\n"), std::string::npos);
    EXPECT_NE(log.find("ini file is <./Tarnwick2Disk.ini>\n"), std::string::npos);
    EXPECT_NE(log.find("============= DISK DUMP ============\n"), std::string::npos);
    EXPECT_NE(log.find("On closeEvent ...\n"), std::string::npos);
    EXPECT_NE(log.find("######## Tarnwick2Disk QT 1.0.3 exit ########\n"), std::string::npos);
    // The first show chose a language and wrote the settings file.
    EXPECT_NE(read(pkg + "/Tarnwick2Disk.ini").find("Language=English (English)\n"), std::string::npos);
}

TEST_F(StartupTest, LogSizeRuleAndOptions)
{
    if (!tarn_test::is_root())
        GTEST_SKIP() << "needs root: the program refuses to run without it";
    // The program starts in the temporary directory: relative -l and -i paths are taken from there.
    const std::string cwd = tmp.path();
    struct Case {
        std::string what;
        std::string args;
        long long old_size; // size of the log written before the start, -1 for none
        std::string log;    // where the log must be
        std::string entry;
        bool old_kept;
    } cases[] = {
        {"largest log that stays", "", 4194303, pkg + "/log.txt", "log file is <./log.txt> lastsize:4194303\n", true},
        {"log of 4 MiB is deleted", "", 4194304, pkg + "/log.txt", "log file is <./log.txt> lastsize:4194304\n", false},
        {"the later -l wins", "-l first.txt -l second.txt", -1, cwd + "/second.txt",
         "log file is <" + cwd + "/second.txt> lastsize:0\n", false},
        {"-l into a folder of the working directory", "-l sub/rel.log", -1, cwd + "/sub/rel.log",
         "log file is <" + cwd + "/sub/rel.log> lastsize:0\n", false},
        {"-l as last argument is ignored", "-l", -1, pkg + "/log.txt", "log file is <./log.txt> lastsize:0\n", false},
        {"-i relative to the working directory", "-i my.ini", -1, pkg + "/log.txt", "ini file is <" + cwd + "/my.ini>\n",
         false},
    };
    ASSERT_EQ(sh("mkdir -p " + cwd + "/sub"), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sh("rm -f " + pkg + "/*.txt " + cwd + "/*.txt " + cwd + "/sub/*");
        if (c.old_size >= 0) {
            ASSERT_EQ(sh("head -c " + std::to_string(c.old_size) + " /dev/zero | tr '\\0' x > " + c.log), 0);
        }
        ProgramRun r = start("pkg", cwd, c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.boxes, "");
        std::string log = read(c.log);
        EXPECT_NE(log.find(c.entry), std::string::npos) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
        EXPECT_EQ(log.rfind("xxxx", 0) == 0, c.old_kept);
    }
    EXPECT_FALSE(exists(cwd + "/first.txt"));
    EXPECT_FALSE(exists(pkg + "/second.txt"));
    EXPECT_TRUE(exists(cwd + "/my.ini"));
    EXPECT_FALSE(exists(pkg + "/my.ini"));
}

TEST_F(StartupTest, RefusesALogOrSettingsFileItCannotOpenBeforeWritingAnything)
{
    if (!tarn_test::is_root())
        GTEST_SKIP() << "needs root: the program refuses to run without it";
    const std::string cwd = tmp.path();
    struct Case {
        const char *what;
        std::string args;
        std::string box;
    } cases[] = {
        {"log in a missing folder", "-l missing/x.log",
         "Error|the log file " + cwd + "/missing/x.log cannot be opened: No such file or directory; nothing was done."},
        {"settings in a missing folder", "-i missing/x.ini",
         "Error|the settings file " + cwd + "/missing/x.ini cannot be made: its folder " + cwd +
             "/missing does not exist; nothing was done."},
        {"log is a folder", "-l " + cwd, "Error|the log file " + cwd + " is not a regular file; nothing was done."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sh("rm -f " + pkg + "/log.txt");
        ProgramRun r = start("pkg", cwd, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.boxes, c.box + "\n");
        EXPECT_FALSE(exists(pkg + "/log.txt"));
        EXPECT_FALSE(exists(pkg + "/Tarnwick2Disk.ini"));
    }
}

// --device PATH lists a block device the USB-only list leaves out (a loop device over an image)
// and chooses it; a path that is no whole disk is refused with its reason.
TEST_F(StartupTest, DeviceOptionListsAndChoosesTheDisk)
{
    if (!tarn_test::is_root())
        GTEST_SKIP() << "needs root: the program refuses to run without it";
    TARN_SKIP_WITHOUT_LOOP();
    ASSERT_TRUE(tarn_test::make_sparse_file(tmp.path() + "/disk.img", 256ULL << 20));
    tarn_test::LoopDevice loop(tmp.path() + "/disk.img");
    ASSERT_TRUE(loop.ok());
    ProgramRun r = start("pkg", tmp.path(), "--device " + loop.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.boxes, "");
    std::string log = read(pkg + "/log.txt");
    EXPECT_NE(log.find("active:" + loop.name() + " id:"), std::string::npos) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);

    sh("rm -f " + pkg + "/log.txt");
    r = start("pkg", tmp.path(), "--device " + tmp.path() + "/disk.img");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.boxes, "Error|" + tmp.path() + "/disk.img is not a block device (attach an image with losetup first)\n");
}

TEST_F(StartupTest, RefusesAPackageOthersCanChangeAndFollowsNoPlantedLog)
{
    if (!tarn_test::is_root())
        GTEST_SKIP() << "needs root: the package check comes after the root check";
    char real[PATH_MAX];
    ASSERT_NE(realpath(pkg.c_str(), real), nullptr);
    // A boot image anybody may replace: refused before anything is logged, the file named.
    ASSERT_EQ(sh("chmod o+w " + pkg + "/boot/boot.img"), 0);
    ProgramRun r = start("pkg", tmp.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.boxes, "Error|The package directory is not safe to run from as root:\n" + std::string(real) +
                           "/boot/boot.img is writable by a user other than root\n");
    EXPECT_FALSE(exists(pkg + "/log.txt"));
    ASSERT_EQ(sh("chmod o-w " + pkg + "/boot/boot.img"), 0);

    // log.txt a link to another file: the window says so and stops, and the file it points to stays
    // as it was.
    ASSERT_EQ(sh("echo keep > " + tmp.path() + "/victim && ln -s " + tmp.path() + "/victim " + pkg + "/log.txt"), 0);
    r = start("pkg", tmp.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.boxes, "Error|the log file ./log.txt is not a regular file; nothing was done.\n");
    EXPECT_EQ(read(tmp.path() + "/victim"), "keep\n");
}
