// Bad command lines end with status 2 and a message before anything else happens (no root needed,
// nothing logged); help ends with 0.
#include "install_test_util.h"

using tarn_install_test::expect_contains;
using tarn_install_test::run_in;

namespace {

// args is pasted into a shell line, so quotes in it group words as they would at a prompt. message
// need only be a part of the output, which lets some rows give just its beginning.
struct usage_case {
    const char *args;
    const char *message;
};

// The rows sit near the limits of the parser. 99999999999G is about 1.07e20 bytes, more than 64
// bits can hold. 131072 is a power of two and still refused, so --cluster has an upper bound as
// well. In the row with secure_boot in the name, the single quotes pass the double quotes and
// commas on as one argument, text that would add fields if it were pasted into JSON. For
// contradicting options the message names the later one.
const usage_case kBadUsage[] = {
    {"", "a command is needed"},
    {"format sdb", "unknown command: format"},
    {"list sdb", "list takes no disk"},
    {"list --yes", "option not valid for this command: --yes"},
    {"install", "a disk is needed"},
    {"install sdb sdc", "only one disk at a time"},
    {"install sdb --gpt --mbr", "option given twice or contradicting another: --mbr"},
    {"install sdb --secure-boot --no-secure-boot", "contradicting another: --no-secure-boot"},
    {"install sdb --reserve", "--reserve needs a size"},
    {"install sdb --reserve 12X", "--reserve takes a size such as 512M or 2G: 12X"},
    {"install sdb --reserve -5", "--reserve takes a size"},
    {"install sdb --reserve 99999999999G", "--reserve takes a size"},
    {"install sdb --frobnicate", "unknown option: --frobnicate"},
    {"install 'sdb\",\"secure_boot\":0,\"x\":\"'", "is not a disk name"},
    {"install 'sd b'", "is not a disk name"},
    {"install sdb --device /dev/loop0", "give either DISK or --device, not both"},
    {"install --device /dev/loop0 --device /dev/loop1", "only one --device at a time"},
    {"install --device", "--device needs the path of a block device"},
    {"update sdb --gpt", "option not valid for this command: --gpt"},
    {"update sdb --reserve 1G", "option not valid for this command: --reserve"},
    {"clean sdb --no-secure-boot", "option not valid for this command"},
    {"clean sdb --align-4k", "option not valid for this command"},
    {"help me", "help takes no arguments"},
    {"install sdb --fs btrfs", "--fs takes exfat or ntfs: btrfs"},
    {"install sdb --fs", "--fs needs exfat or ntfs"},
    {"install sdb --cluster 3", "--cluster takes a power of two of 512-byte sectors, such as 64 or 256: 3"},
    {"install sdb --cluster 0", "--cluster takes a power of two"},
    {"install sdb --cluster 131072", "--cluster takes a power of two"},
    {"install sdb --cluster=64x", "--cluster takes a power of two"},
    {"install sdb --align-4k --no-align-4k", "contradicting another: --no-align-4k"},
    {"update sdb --fs ntfs", "option not valid for this command: --fs"},
    {"clean sdb --cluster 64", "option not valid for this command: --cluster"},
    {"list --no-align-4k", "option not valid for this command: --no-align-4k"},
};

TEST(InstallUsage, BadCommandLinesExitTwoWithoutTouchingAnything)
{
    tarn_test::TempDir dir; // no package here: usage is judged before the start-up checks
    // Running outside a package as root gives status 1, so the 2 expected here also shows that the
    // arguments are judged first.
    for (const usage_case &c : kBadUsage) {
        std::string out;
        EXPECT_EQ(run_in(dir.path(), c.args, "", &out), 2) << c.args << "\n" << out;
        expect_contains(out, c.message);
        expect_contains(out, "Try 'tarnwick-install --help'.");
    }
    // The rows share one directory, so a log left by a single one of them would show up here.
    EXPECT_NE(access(dir.file("log.txt").c_str(), F_OK), 0) << "bad usage must not create a log";
}

TEST(InstallUsage, HelpListsEveryCommandAndExitsZero)
{
    tarn_test::TempDir dir;
    // The three spellings must give the same help, and give it where no package is found.
    for (const char *args : {"--help", "-h", "help"}) {
        std::string out;
        EXPECT_EQ(run_in(dir.path(), args, "", &out), 0) << args;
        // These are pieces of the help text, spacing included, so a reworded synopsis needs a
        // change here too.
        for (const char *word : {"list [--all] [--json]", "install DISK", "update DISK", "clean DISK", "--device PATH",
                                 "--reserve SIZE", "--fs exfat|ntfs", "--cluster SECTORS", "--no-align-4k",
                                 "--json", "Exit status"})
            expect_contains(out, word);
    }
}

} // namespace
