// The installer's start-up rules, from a terminal: root only, and only from (or inside) the
// package directory, whose log and settings files it uses.
#include "install_test_util.h"

#include <climits>
#include <cstdlib>
#include <fstream>

using tarn_install_test::expect_contains;
using tarn_install_test::Package;
using tarn_install_test::quote;
using tarn_install_test::run_in;

namespace {

// access follows links, so a link whose target is gone counts as missing.
bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

TEST(InstallStartup, RefusesWithoutRootAndWritesNoLog)
{
    // Root is needed to give up root: setpriv can change to uid 65534 only from a privileged
    // process.
    if (!tarn_test::is_root() || !tarn_test::have_tool("setpriv"))
        GTEST_SKIP() << "needs root and setpriv to run the program as another user";
    Package pkg;
    ASSERT_TRUE(pkg.ok());
    // The program must be reachable for the unprivileged user: copy it into the package.
    ASSERT_EQ(tarn_test::run("cp " + quote(TARNWICK_INSTALL_BIN) + " " + quote(pkg.file("tarnwick-install")) +
                             " && chmod -R a+rX " + quote(pkg.path())), 0);
    // One command that reads and two that write must be refused alike. The text goes into the
    // shell line unquoted, so it splits into separate arguments.
    for (const char *cmd : {"list", "clean sdb --yes", "install sdb --yes"}) {
        std::string out;
        // The working directory is the package and the program lies in it, so the missing
        // privilege is what is left to refuse. Input from /dev/null means that a question would
        // meet end of file and not hang the test.
        int rc = tarn_test::run("cd " + quote(pkg.path()) + " && setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                    quote(pkg.file("tarnwick-install")) + " " + cmd + " </dev/null", &out);
        EXPECT_EQ(rc, 1) << cmd << "\n" << out;
        expect_contains(out, "Permission denied!\nPlease run with root privileges.");
    }
    // One look after the loop covers the three runs, since they share the package.
    EXPECT_FALSE(exists(pkg.file("log.txt")));
}

TEST(InstallStartup, RefusesOutsideThePackage)
{
    if (!tarn_test::is_root())
        GTEST_SKIP() << "needs root: the package check comes after the root check";
    // An empty directory has neither the boot image nor the version file of a package.
    tarn_test::TempDir elsewhere;
    std::string out;
    EXPECT_EQ(run_in(elsewhere.path(), "list", "", &out), 1) << out;
    expect_contains(out, "Please run under the correct directory.");
    // The refusal must come before the log is opened, or a stray log.txt would stay in whatever
    // directory the user was in.
    EXPECT_FALSE(exists(elsewhere.file("log.txt")));
}

TEST(InstallStartup, FindsThePackageAboveItsProgramAndUsesItsFiles)
{
    if (!tarn_test::is_root())
        GTEST_SKIP() << "needs root";
    Package pkg;
    ASSERT_TRUE(pkg.ok());
    std::string deep = pkg.file("a/b/c");
    ASSERT_EQ(tarn_test::run("mkdir -p " + quote(deep) + " && cp " + quote(TARNWICK_INSTALL_BIN) + " " + quote(deep)), 0);
    {
        std::ofstream ini(pkg.file("Tarnwick2Disk.ini"));
        ini << "[Tarnwick]\nLanguage=\nPartStyle=1\nShowAllDevice=1\n";
    }
    tarn_test::TempDir elsewhere;
    std::string out;
    int rc = tarn_test::run("cd " + quote(elsewhere.path()) + " && " + quote(deep + "/tarnwick-install") +
                                " list </dev/null", &out);
    EXPECT_EQ(rc, 0) << out;
    expect_contains(out, "Package: Tarnwick 9.9.9-test");
    // The window's Show All setting does not change the list: without --all it shows USB disks only.
    {
        std::ofstream ini(pkg.file("Tarnwick2Disk.ini"));
        ini << "[Tarnwick]\nLanguage=\nPartStyle=1\nShowAllDevice=0\n";
    }
    std::string usb_only;
    EXPECT_EQ(tarn_test::run("cd " + quote(elsewhere.path()) + " && " + quote(deep + "/tarnwick-install") +
                                 " list </dev/null", &usb_only), 0);
    EXPECT_EQ(out, usb_only);
    EXPECT_TRUE(exists(pkg.file("log.txt")));
    EXPECT_FALSE(exists(elsewhere.file("log.txt")));
    std::string log;
    tarn_test::run("cat " + quote(pkg.file("log.txt")), &log);
    expect_contains(log, "===== tarnwick-install 9.9.9-test =====");
    expect_contains(log, "============= DISK DUMP ============");
    expect_contains(log, "ini file is <./Tarnwick2Disk.ini>");
}

TEST(InstallStartup, TheWorkingDirectoryCountsOnlyWhenItIsTheProgramsPackage)
{
    if (!tarn_test::is_root() || !tarn_test::have_tool("setpriv"))
        GTEST_SKIP() << "needs root and another user's directory";
    Package pkg;
    ASSERT_TRUE(pkg.ok());
    // Another user's directory that looks like a package: its files must not be used, nor its log.
    tarn_test::TempDir planted;
    // The planted directory has a boot image and a version file like a package, but belongs to uid
    // 65534. Its version, 6.6.6-planted, differs from the real 9.9.9-test, so the output tells
    // which of the two was used.
    ASSERT_EQ(tarn_test::run("mkdir -p " + quote(planted.file("boot")) + " " + quote(planted.file("tarnwick")) +
                             " && head -c 512 /dev/urandom > " + quote(planted.file("boot/boot.img")) +
                             " && echo 6.6.6-planted > " + quote(planted.file("tarnwick/version")) +
                             " && chown -R 65534:65534 " + quote(planted.path())),
              0);
    std::string out;
    // pkg.program() lies in the real package, and that must win over the working directory.
    int rc = tarn_test::run("cd " + quote(planted.path()) + " && " + quote(pkg.program()) + " list </dev/null", &out);
    EXPECT_EQ(rc, 0) << out;
    expect_contains(out, "Package: Tarnwick 9.9.9-test");
    EXPECT_FALSE(exists(planted.file("log.txt")));
    EXPECT_TRUE(exists(pkg.file("log.txt")));

    // The built program lies in no package: a package in the working directory does not help it.
    rc = tarn_test::run("cd " + quote(pkg.path()) + " && " + quote(TARNWICK_INSTALL_BIN) + " list </dev/null", &out);
    // Here the roles are swapped: the working directory is a good package, but the program lies
    // outside it, and the run is refused.
    EXPECT_EQ(rc, 1) << out;
    expect_contains(out, "Please run under the correct directory.");
}

TEST(InstallStartup, RefusesAPackageOthersCanChangeAndNamesTheFile)
{
    if (!tarn_test::is_root())
        GTEST_SKIP() << "needs root to hand a file of the package to another user";
    // what labels a failure, change is a shell command run inside the package, and named is the
    // path the message must end with, counted from the package directory.
    struct Case {
        const char *what;
        const char *change;
        const char *named;
    } cases[] = {
        {"boot image of another user", "chown 65534 boot/boot.img", "/boot/boot.img"},
        {"version writable by all", "chmod o+w tarnwick/version", "/tarnwick/version"},
        {"languages a link out of the package", "mkdir -p tool && ln -s /etc/passwd tool/languages.json",
         "/tool/languages.json"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh package for each case keeps an earlier change from causing the refusal, and
        // makes the log check below speak for this run alone.
        Package pkg;
        ASSERT_TRUE(pkg.ok());
        ASSERT_EQ(tarn_test::run("cd " + quote(pkg.path()) + " && " + c.change), 0);
        std::string out;
        EXPECT_EQ(run_in(pkg.path(), "list", "", &out), 1) << out;
        // The message gives the resolved path. The temporary directory may itself be reached
        // through a link, so the expected text is built from realpath and not from pkg.path().
        char real[PATH_MAX];
        ASSERT_NE(realpath(pkg.path().c_str(), real), nullptr);
        // named begins with a slash and joins on directly. For the link the message must name
        // tool/languages.json, the entry in the package, and not the file it points to.
        expect_contains(out, "the package directory is not safe to run from as root: " + std::string(real) + c.named);
        EXPECT_FALSE(exists(pkg.file("log.txt")));
    }
}

TEST(InstallStartup, LogAndSettingsOptionsChooseOtherFiles)
{
    if (!tarn_test::is_root())
        GTEST_SKIP() << "needs root";
    Package pkg;
    ASSERT_TRUE(pkg.ok());
    {
        std::ofstream ini(pkg.file("other.ini"));
        ini << "[Tarnwick]\nLanguage=\nPartStyle=1\nShowAllDevice=1\n";
    }
    std::string out;
    EXPECT_EQ(run_in(pkg.path(), "list -l other.txt -i other.ini", "", &out), 0) << out;
    EXPECT_FALSE(exists(pkg.file("log.txt")));
    std::string log;
    tarn_test::run("cat " + quote(pkg.file("other.txt")), &log);
    char real[PATH_MAX];
    ASSERT_NE(realpath(pkg.path().c_str(), real), nullptr);
    expect_contains(log, "log file is <" + std::string(real) + "/other.txt> lastsize:0");
    expect_contains(log, "ini file is <" + std::string(real) + "/other.ini>");
    EXPECT_EQ(run_in(pkg.path(), "list -l", "", &out), 2) << out;
    expect_contains(out, "-l needs the path of the log file");
}

TEST(InstallStartup, RelativeLogAndSettingsPathsAreTakenFromTheWorkingDirectory)
{
    if (!tarn_test::is_root())
        GTEST_SKIP() << "needs root";
    Package pkg;
    ASSERT_TRUE(pkg.ok());
    tarn_test::TempDir here;
    ASSERT_EQ(tarn_test::run("mkdir -p " + quote(here.file("sub"))), 0);
    {
        std::ofstream ini(here.file("my.ini"));
        ini << "[Tarnwick]\nLanguage=\nPartStyle=1\nShowAllDevice=0\n";
    }
    std::string out;
    int rc = tarn_test::run("cd " + quote(here.path()) + " && " + quote(pkg.program()) +
                                " list -l sub/rel.log -i my.ini </dev/null", &out);
    EXPECT_EQ(rc, 0) << out;
    std::string log;
    tarn_test::run("cat " + quote(here.file("sub/rel.log")), &log);
    expect_contains(log, "log file is <" + here.file("sub/rel.log") + "> lastsize:0");
    expect_contains(log, "ini file is <" + here.file("my.ini") + ">");
    EXPECT_FALSE(exists(pkg.file("log.txt")));
    EXPECT_FALSE(exists(pkg.file("sub")));
}

TEST(InstallStartup, ALogOrSettingsFileThatCannotBeOpenedStopsBeforeAnythingIsWritten)
{
    if (!tarn_test::is_root())
        GTEST_SKIP() << "needs root";
    Package pkg;
    ASSERT_TRUE(pkg.ok());
    tarn_test::TempDir here;
    struct Case {
        const char *what;
        std::string args;
        std::string said;
    } cases[] = {
        {"log in a missing folder", "-l missing/x.log",
         "the log file " + here.file("missing/x.log") + " cannot be opened: No such file or directory; nothing was done"},
        {"settings in a missing folder", "-i missing/x.ini",
         "the settings file " + here.file("missing/x.ini") + " cannot be made: its folder " + here.file("missing") +
             " does not exist; nothing was done"},
        {"log is a folder", "-l .", "the log file " + here.path() + "/. is not a regular file; nothing was done"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const char *cmd : {"list", "clean sdz --yes"}) {
            std::string out;
            int rc = tarn_test::run("cd " + quote(here.path()) + " && " + quote(pkg.program()) + " " + cmd + " " +
                                        c.args + " </dev/null", &out);
            EXPECT_EQ(rc, 1) << cmd << "\n" << out;
            expect_contains(out, "tarnwick-install: " + c.said);
        }
        EXPECT_FALSE(exists(pkg.file("log.txt")));
        EXPECT_FALSE(exists(pkg.file("Tarnwick2Disk.ini")));
    }
}

} // namespace
