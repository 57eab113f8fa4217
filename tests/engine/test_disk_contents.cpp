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
    unsigned sector_bytes;         // of the loop device
    unsigned long long disk_bytes;
    unsigned entry_bytes;          // the builder writes a GPT of such entries into the image; 0: the command
    unsigned entry_count;
    std::string parts_or_command;  // the builder's partitions, or the command run on the device (%s)
    const char *checker;           // run on the device, must exit 0
    std::string expect;
};

const ListingCase kCases[] = {
    {"GPT of 256-byte entries, 512-byte sectors", 512, kDiskBytes, 256, 128, "2048:206847:Data 206848:247807:Second",
     "sfdisk --verify", "GPT: 2 partitions (1: 100 MB \"Data\", 2: 20 MB \"Second\")"},
    {"GPT of 256-byte entries, 4096-byte sectors", 4096, kDiskBytes, 256, 128, "256:25855:Data 25856:30975:Second",
     "sfdisk --verify", "GPT: 2 partitions (1: 100 MB \"Data\", 2: 20 MB \"Second\")"},
    {"GPT of sgdisk on a 4096-byte-sector disk", 4096, kDiskBytes, 0, 0,
     "sgdisk -n 1:256:+100M -c 1:Data -n 2:0:+20M -c 2:Second %s >/dev/null 2>&1", "sgdisk -v",
     "GPT: 2 partitions (1: 100 MB \"Data\", 2: 20 MB \"Second\")"},
    {"MBR of sfdisk on a 4096-byte-sector disk", 4096, kDiskBytes, 0, 0,
     "echo 'start=256, size=25600, type=7' | sfdisk -q %s", "sfdisk --verify", "MBR: 1 partition (1: 100 MB)"},
    // Too small for a Tarnwick layout, so the probe looks for none; its table is told all the same.
    {"MBR of a 32 MiB disk", 512, 32ULL << 20, 0, 0, "echo 'start=2048, size=40960, type=7' | sfdisk -q %s",
     "sfdisk --verify", "MBR: 1 partition (1: 20 MB)"},
};

// What the confirmations get for the disk of the case, read by the probe from its loop device.
void check_listing(const ListingCase &c)
{
    SCOPED_TRACE(c.label);
    LogCapture log;
    TempDir dir;
    std::string image = dir.file("disk.img");
    if (c.entry_bytes) {
        ASSERT_TRUE(tarn_test::make_gpt_image(image, c.disk_bytes, c.sector_bytes, c.entry_bytes, c.entry_count,
                                              c.parts_or_command));
    } else {
        ASSERT_TRUE(tarn_test::make_sparse_file(image, c.disk_bytes));
    }
    tarn_test::LoopDevice loop(image, "--sector-size " + std::to_string(c.sector_bytes));
    ASSERT_TRUE(loop.ok());
    std::string ss;
    tarn_test::run("blockdev --getss " + loop.path(), &ss);
    ASSERT_EQ(ss, std::to_string(c.sector_bytes) + "\n") << "the loop device did not take the sector size";
    if (!c.entry_bytes) {
        char cmd[256];
        snprintf(cmd, sizeof(cmd), c.parts_or_command.c_str(), shell_quote(loop.path()).c_str());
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
    EXPECT_EQ(text, c.expect) << log.messages();
}

std::string skip_reason()
{
    std::string why = tarn_test::loop_unavailable_reason();
    for (const char *tool : {"sfdisk", "sgdisk", "python3", "blockdev"})
        if (why.empty() && !tarn_test::have_tool(tool))
            why = std::string(tool) + " is not installed";
    return why;
}

} // namespace

TEST(DiskContents, ListsTablesInTheirOwnEntryAndSectorSizes)
{
    std::string why = skip_reason();
    if (!why.empty())
        GTEST_SKIP() << why;
    for (const ListingCase &c : kCases)
        check_listing(c);
}

// A GPT of 256 entries with 130 partitions of 1 MiB: the list ends where its room does, and the
// count takes in every entry, also those past the first 128.
TEST(DiskContents, ALongTableEndsInACountOfTheRest)
{
    std::string why = skip_reason();
    if (!why.empty())
        GTEST_SKIP() << why;
    std::string parts, shown;
    for (int i = 0; i < 130; i++)
        parts += std::to_string(2048 + 2048 * i) + ":" + std::to_string(2048 + 2048 * i + 2047) + ": ";
    for (int i = 1; i <= 38; i++)
        shown += (i > 1 ? ", " : "") + std::to_string(i) + ": 1 MB";
    check_listing({"130 partitions", 512, kDiskBytes, 128, 256, parts, "sfdisk --verify",
                   "GPT: 130 partitions (" + shown + " and 92 more)"});
}
