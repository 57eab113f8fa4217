// What the confirmations say is on a disk ("On it:"), read by the probe from a loop device over an
// image: GPTs in the shapes other tools and other machines make (entries larger than 128 bytes,
// 4096-byte sectors) must be listed from the table's own entry size and sector size.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "disk.h"
#include "disk_contents.h"
#include "gpt_image.h"
#include "log_capture.h"
#include "test_util.h"

namespace {

using tarn_test::TempDir;

const unsigned long long kDiskBytes = 256ULL << 20;

std::string shell_quote(const std::string &s)
{
    return "'" + s + "'";
}

struct ListingCase {
    const char *label;
    unsigned sector_bytes; // of the loop device
    unsigned entry_bytes;  // the builder writes a GPT of such entries into the image; 0: the command
    const char *parts_or_command; // the builder's partitions, or the command run on the device (%s)
    const char *checker;   // run on the device, must exit 0
    const char *expect;
};

const ListingCase kCases[] = {
    {"GPT of 256-byte entries, 512-byte sectors", 512, 256, "2048:206847:Data 206848:247807:Second",
     "sfdisk --verify", "GPT: 2 partitions (1: 100 MB \"Data\", 2: 20 MB \"Second\")"},
    {"GPT of 256-byte entries, 4096-byte sectors", 4096, 256, "256:25855:Data 25856:30975:Second", "sfdisk --verify",
     "GPT: 2 partitions (1: 100 MB \"Data\", 2: 20 MB \"Second\")"},
    {"GPT of sgdisk on a 4096-byte-sector disk", 4096, 0,
     "sgdisk -n 1:256:+100M -c 1:Data -n 2:0:+20M -c 2:Second %s >/dev/null 2>&1", "sgdisk -v",
     "GPT: 2 partitions (1: 100 MB \"Data\", 2: 20 MB \"Second\")"},
    {"MBR of sfdisk on a 4096-byte-sector disk", 4096, 0,
     "echo 'start=256, size=25600, type=7' | sfdisk -q %s", "sfdisk --verify", "MBR: 1 partition (1: 100 MB)"},
};

} // namespace

TEST(DiskContents, ListsTablesInTheirOwnEntryAndSectorSizes)
{
    std::string why = tarn_test::loop_unavailable_reason();
    for (const char *tool : {"sfdisk", "sgdisk", "python3"})
        if (why.empty() && !tarn_test::have_tool(tool))
            why = std::string(tool) + " is not installed";
    if (!why.empty())
        GTEST_SKIP() << why;
    for (const ListingCase &c : kCases) {
        SCOPED_TRACE(c.label);
        LogCapture log;
        TempDir dir;
        std::string image = dir.file("disk.img");
        if (c.entry_bytes) {
            ASSERT_TRUE(tarn_test::make_gpt_image(image, kDiskBytes, c.sector_bytes, c.entry_bytes, 128,
                                                  c.parts_or_command));
        } else {
            ASSERT_TRUE(tarn_test::make_sparse_file(image, kDiskBytes));
        }
        tarn_test::LoopDevice loop(image, "--sector-size " + std::to_string(c.sector_bytes));
        ASSERT_TRUE(loop.ok());
        if (!c.entry_bytes) {
            char cmd[256];
            snprintf(cmd, sizeof(cmd), c.parts_or_command, shell_quote(loop.path()).c_str());
            ASSERT_EQ(tarn_test::run(cmd), 0) << cmd;
        }
        // The table is one the partitioning tools read as it is meant.
        std::string out;
        EXPECT_EQ(tarn_test::run(std::string(c.checker) + " " + shell_quote(loop.path()) + " 2>&1", &out), 0) << out;

        tarnwick_disk d;
        memset(&d, 0, sizeof(d));
        ASSERT_EQ(tarnwick_get_disk_info(loop.name().c_str(), &d), 0);
        char text[512];
        tarnwick_describe_partitions(&d, text, sizeof(text));
        EXPECT_STREQ(text, c.expect) << log.messages();
    }
}
