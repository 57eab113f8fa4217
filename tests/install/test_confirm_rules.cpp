// What happens before the engine is asked to write: the window's rules for an install (4K-native
// sectors, MBR beyond 2 TiB, space to keep free) and the typed-name confirmation. A refusal or a
// wrong name changes nothing on the disk.
#include "install_test_util.h"

#include <vector>

using tarn_install_test::expect_contains;
using tarn_install_test::Loop;
using tarn_install_test::Package;
using tarn_install_test::quote;
using tarn_install_test::run_in;

namespace {

// The tests run the packaged installer against a sparse image attached as a loop device, feed it a
// prepared answer on standard input and judge it by exit status 1 and the text it prints. The
// fixture supplies a package and a temporary directory; a test makes the image first and then the
// Loop over it. Where the disk must stay as it was, the image's allocated block count is compared:
// zero for a fresh sparse file, or the count taken before the run when a partition table was put
// there first.
const unsigned long long kMiB = 1ULL << 20;
// 2^41 bytes are 2^32 sectors of 512 bytes, the border of MBR's 32-bit sector numbers. The table
// tries this size and one sector more.
const unsigned long long kTwoTiB = 2ULL << 40;
// Doubles as a marker: a row whose expected text equals this is one that the rules let through.
const char kPrompt[] = "Type the disk's name";


class InstallBeforeWriting : public ::testing::Test {
protected:
    void SetUp() override
    {
        TARN_SKIP_WITHOUT_LOOP();
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can
        // use pkg_ without checking it again.
        ASSERT_TRUE(pkg_.ok());
    }
    Package pkg_;
    tarn_test::TempDir dir_;
};

struct rule_case {
    const char *name;
    unsigned long long size;
    const char *loop_options;
    const char *args;       // after "install --device DEV"
    const char *expect;     // refusal text, or the prompt when the rules pass
};

const rule_case kRuleCases[] = {
    {"4K native", 256 * kMiB, "-b 4096", "--gpt", "4096-byte sectors (4K native)"},
    {"MBR one sector beyond 2 TiB", kTwoTiB + 512, "", "--mbr", "larger than 2 TiB"},
    {"MBR on exactly 2 TiB", kTwoTiB, "", "--mbr", kPrompt},
    {"GPT beyond 2 TiB", kTwoTiB + 512, "", "--gpt", kPrompt},
    // The engine's one free-space rule, with its numbers: 64 MiB beside the space kept free.
    {"keep 0 MiB of 64 MiB", 64 * kMiB, "", "--reserve 0", kPrompt},
    {"keep 1 MiB of 64 MiB", 64 * kMiB, "", "--reserve 1M",
     "keeping 1 MiB free leaves 63 MiB of the disk's 64 MiB; Tarnwick needs 64 MiB beside it"},
    {"keep 192 MiB of 256 MiB", 256 * kMiB, "", "--reserve 192", kPrompt},
    {"keep 193 MiB of 256 MiB", 256 * kMiB, "", "--reserve 193",
     "keeping 193 MiB free leaves 63 MiB of the disk's 256 MiB; Tarnwick needs 64 MiB beside it"},
    {"keep 1G of 1 GiB", 1024 * kMiB, "", "--reserve 1G", "leaves 0 MiB of the disk's 1024 MiB"},
    {"63 MiB disk", 63 * kMiB, "", "", "the disk holds 63 MiB; Tarnwick needs a disk of at least 64 MiB"},
};

TEST_F(InstallBeforeWriting, WindowRulesRefuseOrReachTheConfirmation)
{
    for (const rule_case &c : kRuleCases) {
        SCOPED_TRACE(c.name);
        std::string img = dir_.file("disk.img");
        // Sparse, so even the images beyond 2 TiB take no real space.
        ASSERT_TRUE(tarn_test::make_sparse_file(img, c.size));
        Loop loop(img, c.loop_options);
        ASSERT_TRUE(loop.ok());
        std::string out;
        // The answer is a wrong name, so a passing case stops at the confirmation.
        int rc = run_in(pkg_.path(), "install --device " + loop.path() + " " + c.args, "wrong\n", &out);
        // A refusal and a wrong name both end with 1, so the status cannot tell them apart; the
        // expected text does.
        EXPECT_EQ(rc, 1) << out;
        expect_contains(out, c.expect);
        // Made a std::string so that the characters are compared and not two pointers.
        if (std::string(c.expect) == kPrompt)
            expect_contains(out, "does not match " + loop.name() + "; nothing was changed");
        struct stat st;
        ASSERT_EQ(stat(img.c_str(), &st), 0);
        EXPECT_EQ(st.st_blocks, 0) << "the disk image got written";
    }
}

TEST_F(InstallBeforeWriting, OnlyTheTypedNameLetsACleanOrInstallGoOn)
{
    std::string img = dir_.file("disk.img");
    ASSERT_TRUE(tarn_test::make_sparse_file(img, 256 * kMiB));
    // A table made by another tool, so the confirmation has something to tell about.
    ASSERT_EQ(tarn_test::run("sgdisk -n1:2048:+100M -c1:Data -n2:0:+20M " + quote(img) + " >/dev/null"), 0);
    // sgdisk has already allocated blocks in the image, so the later check needs this count and
    // cannot expect zero.
    struct stat before;
    ASSERT_EQ(stat(img.c_str(), &before), 0);
    Loop loop(img);
    ASSERT_TRUE(loop.ok());
    const std::string lost = "ALL DATA ON " + loop.path() + " WILL BE LOST.";
    const std::string kept = "the data itself is not overwritten";
    // The answers cover end of input without a line, an empty line, another disk's name, the right
    // name with one letter too many, and the full device path in place of the bare name.
    const struct {
        const char *command;
        std::string answer;
        const char *expect;
        std::string warning;
    } cases[] = {
        {"clean", "", "no answer; nothing was changed", kept},
        {"clean", "sdb\n", "does not match", kept},
        {"clean", loop.name() + "x\n", "does not match", kept},
        {"clean", loop.path() + "\n", "does not match", kept},
        {"install --gpt", "yes\n", "does not match", lost},
        {"install --mbr --fs ntfs --cluster 8", "\n", "does not match", lost},
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(run_in(pkg_.path(), std::string(c.command) + " --device " + loop.path(), c.answer, &out), 1)
            << c.command << " answered " << c.answer << "\n" << out;
        expect_contains(out, "Disk:      " + loop.name() + " (" + loop.path() + ")");
        expect_contains(out, c.warning);
        expect_contains(out, "On it:     GPT: 2 partitions (1: 100 MB \"Data\", 2: 20 MB)");
        expect_contains(out, "Mounted:   no");
        expect_contains(out, c.expect);
        if (c.warning == kept) {
            EXPECT_EQ(out.find("WILL BE LOST"), std::string::npos) << "clean overwrites no data\n" << out;
        }
    }
    struct stat st;
    ASSERT_EQ(stat(img.c_str(), &st), 0);
    EXPECT_EQ(st.st_blocks, before.st_blocks) << "a refused confirmation wrote to the disk";
}

TEST_F(InstallBeforeWriting, UpdateOfADiskWithoutTarnwickIsRefused)
{
    std::string img = dir_.file("disk.img");
    ASSERT_TRUE(tarn_test::make_sparse_file(img, 256 * kMiB));
    Loop loop(img);
    ASSERT_TRUE(loop.ok());
    std::string out;
    EXPECT_EQ(run_in(pkg_.path(), "update --device " + loop.path(), "", &out), 1) << out;
    expect_contains(out, "the update of " + loop.name() + " failed: not a Tarnwick disk");
    std::string unknown;
    EXPECT_EQ(run_in(pkg_.path(), "update sdzz", "", &unknown), 1) << unknown;
    expect_contains(unknown, "there is no disk sdzz");
    EXPECT_EQ(unknown.find("shows it"), std::string::npos) << unknown;
    // A loop device over an image is in the disk table: its name alone finds it.
    std::string named;
    EXPECT_EQ(run_in(pkg_.path(), "update " + loop.name(), "", &named), 1) << named;
    expect_contains(named, "the update of " + loop.name() + " failed: not a Tarnwick disk");
}

} // namespace
