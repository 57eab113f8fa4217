// Argument handling of every subcommand: the exit statuses and messages scripts see before any
// device is touched. Paths name nothing that exists, so no disk of the machine is ever opened.
#include "cli_test_util.h"

using tarn_cli_test::tarncli;

namespace {

// One row per invocation: args is pasted behind the binary's path and split by the shell, so one
// string can hold several words or none. output is compared whole, so an empty string demands that
// the run prints nothing.
struct arg_case {
    const char *args;
    int status;
    const char *output;
};

const char *const FAT_USAGE = "Usage: tarnfat /dev/sdbs \nUsage: tarnfat -s /dev/sdbs \n";
const char *const GPT_USAGE = "usage: tarncli gpt -f /dev/sdb\n";
const char *const CLI_USAGE = "Usage: tarncli fat [-s] DEVICE\n"
                              "       tarncli gpt -d|-f DEVICE\n"
                              "       tarncli partresize -c|-t|-g|-b DEVICE\n"
                              "       tarncli partresize -p|-s DEVICE SECTOR\n"
                              "       tarncli identity [-c] DISK [IDENTITY]\n"
                              "       tarncli unused DISK\n"
                              "       tarncli fsfit [-i IMAGE | -p] DISK START END\n"
                              "       tarncli --help | --version\n";
const char *const RESIZE_USAGE = "usage: partresize -c/-f /dev/sdb\n";

const arg_case CASES[] = {
    {"", 2, CLI_USAGE},
    {"--version", 0, "tarncli " TARNWICK_VERSION "\n"},
    {"--version extra", 1, ""},
    {"frob", 1, ""},
    {"FAT /nonexistent/sdb", 1, ""},
    {"fat", 1, FAT_USAGE},
    {"fat -s /nonexistent/sdb extra", 1, FAT_USAGE},
    {"fat -T", 0, ""},
    {"fat -Tanything /nonexistent/sdb", 0, ""},
    {"fat -s", 1, ""},
    {"fat /nonexistent/sdb2", 1, "Failed to open /nonexistent/sdb2\n"},
    {"fat -x", 1, "Failed to open -x\n"},
    {"gpt", 1, GPT_USAGE},
    {"gpt -d", 1, GPT_USAGE},
    {"gpt -d /nonexistent/sdb extra", 1, GPT_USAGE},
    {"gpt -d /nonexistent/sdb", 1, "Failed to open /nonexistent/sdb\n"},
    {"partresize", 1, RESIZE_USAGE},
    // A failed -c has a status of its own: 1 and 2 are its answers, 0 a shell's success.
    {"partresize -c", 3, RESIZE_USAGE},
    {"partresize -c /nonexistent/sdb 1 2", 3, RESIZE_USAGE},
    {"partresize -p /nonexistent/sdb 2048 extra", 1, RESIZE_USAGE},
    {"partresize -x /nonexistent/sdb", 1, ""},
    {"partresize -cc /nonexistent/sdb", 1, ""},
    {"partresize -p /nonexistent/sdb", 1, RESIZE_USAGE},
    {"partresize -s /nonexistent/sdb", 1, RESIZE_USAGE},
    {"partresize -p /nonexistent/sdb 12x", 1, RESIZE_USAGE},
    {"partresize -s /nonexistent/sdb -5", 1, RESIZE_USAGE},
    {"partresize -p /nonexistent/sdb 99999999999999999999", 1, RESIZE_USAGE},
    {"partresize -s /nonexistent/sdb 4096", 1, "Failed to open /nonexistent/sdb\n"},
    {"partresize -t /nonexistent/sdb", 1, "Failed to open /nonexistent/sdb\n"},
    {"partresize -c /nonexistent/sdb", 3,
     "/sys/block//nonexistent/sdb/size not exist \ndisk /nonexistent/sdb size 0 bytes\n"
     "Failed to get disk size of /nonexistent/sdb\n"},
    {"identity", 1, "usage: identity DISK | identity -c DISK IDENTITY\n"},
    {"identity -c /nonexistent/sdb", 1, "usage: identity DISK | identity -c DISK IDENTITY\n"},
    {"identity /dev/../sdb", 1, "/dev/../sdb is no disk (/dev/NAME)\n"},
    {"identity /nonexistent/sdb", 1, "Failed to open /nonexistent/sdb\n"},
    {"unused", 1, "usage: unused DISK\n"},
    {"unused /nonexistent/sdb", 1, "/nonexistent/sdb is no disk (/dev/NAME)\n"},
    {"unused nonexistent-tarn", 1, "/dev/nonexistent-tarn is no block device\n"},
    {"fsfit /nonexistent/sdb 2048", 1, "usage: fsfit [-i IMAGE | -p] DISK START END\n"},
    {"fsfit -i /nonexistent/sdb 2048 4096", 1, "usage: fsfit [-i IMAGE | -p] DISK START END\n"},
    {"fsfit /nonexistent/sdb 2048 x", 1, "usage: fsfit [-i IMAGE | -p] DISK START END\n"},
    {"fsfit -p /nonexistent/sdb 2048 4096", 1, "Failed to open /nonexistent/sdb\n"},
    {"partresize -p /dev/nonexistent-tarn 4096", 1,
     "/sys/block/nonexistent-tarn/size not exist \ndisk /dev/nonexistent-tarn size 0 bytes\n"
     "Failed to get disk size of /dev/nonexistent-tarn\n"},
};

} // namespace

TEST(CliArguments, StatusesAndMessages)
{
    for (const arg_case &c : CASES) {
        std::string out;
        int rc = tarncli(c.args, &out);
        // Both checks are non-fatal, so a wrong row still lets the later ones run and report.
        EXPECT_EQ(rc, c.status) << "tarncli " << c.args << "\n" << out;
        EXPECT_EQ(out, c.output) << "tarncli " << c.args;
    }
}
