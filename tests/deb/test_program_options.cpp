// --help and --version of every program, answered before anything else: without root rights,
// without a display and without a package directory.
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

struct option_case {
    const char *program;
    const char *args;
    int status;
    const char *stdout_has;  // part of standard output
    const char *stderr_has;  // part of standard error, or null when it must be empty
};

const option_case kCases[] = {
    {BIN_TARNWICK2DISK, "--version", 0, "Tarnwick2Disk " TARNWICK_VERSION "\n", nullptr},
    {BIN_TARNWICK2DISK, "--help", 0, "/var/log/tarnwick/log.txt", nullptr},
    {BIN_TARNWICK2DISK, "-l --help --version", 0, "Tarnwick2Disk " TARNWICK_VERSION "\n", nullptr},
    {BIN_TARNWICK_INSTALL, "--version", 0, "tarnwick-install " TARNWICK_VERSION "\n", nullptr},
    {BIN_TARNWICK_INSTALL, "--help", 0, "/etc/tarnwick/Tarnwick2Disk.ini", nullptr},
    {BIN_TARNWICK_INSTALL, "--version list", 2, "", "--version takes no arguments"},
    {BIN_TARNCLI, "--version", 0, "tarncli " TARNWICK_VERSION "\n", nullptr},
    {BIN_TARNCLI, "--help", 0, "tarncli partresize -p|-s DEVICE SECTOR", nullptr},
    {BIN_TARNCLI, "", 2, "", "Usage: tarncli fat [-s] DEVICE\n"},
    {BIN_BOOT_ANALYZER, "--version", 0, "boot-analyzer " TARNWICK_VERSION "\n", nullptr},
    {BIN_BOOT_ANALYZER, "--help", 0, " analyze <log_dir>\n", nullptr},
    {BIN_TARNWICK_RECORD, "--version", 0, "tarnwick-record " TARNWICK_VERSION "\n", nullptr},
    {BIN_TARNWICK_RECORD, "--help", 0, "--version", nullptr},
};

std::string text_of(const std::string &path)
{
    std::vector<unsigned char> d = tarn_test::read_file(path);
    return std::string(d.begin(), d.end());
}

} // namespace

TEST(ProgramOptions, HelpAndVersionOfEveryProgram)
{
    // Another user when we are root: the answers need no rights. No display, no platform plugin.
    std::string user = tarn_test::is_root() && tarn_test::have_tool("setpriv")
                           ? "setpriv --reuid=65534 --regid=65534 --clear-groups "
                           : "";
    tarn_test::TempDir tmp;
    ASSERT_EQ(tarn_test::run("chmod 755 " + tmp.path()), 0);
    for (const option_case &c : kCases) {
        std::string what = std::string(c.program) + " " + c.args;
        std::string out = tmp.file("out"), err = tmp.file("err");
        int rc = tarn_test::run("{ cd " + tmp.path() + " && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " +
                                user + c.program + " " + c.args + " >" + out + " 2>" + err + " </dev/null; }");
        EXPECT_EQ(rc, c.status) << what;
        EXPECT_NE(text_of(out).find(c.stdout_has), std::string::npos) << what << "\n" << text_of(out);
        if (c.stderr_has)
            EXPECT_NE(text_of(err).find(c.stderr_has), std::string::npos) << what << "\n" << text_of(err);
        else
            EXPECT_EQ(text_of(err), "") << what;
    }
}
