// Failures the engine meets, injected from outside the program: a read-only device, a package
// without boot images, a first-sector template that is too short. Each ends with status 1, the
// reason and the place of the log, and never with a success message.
#include "install_test_util.h"

using tarn_install_test::expect_contains;
using tarn_install_test::Loop;
using tarn_install_test::Package;
using tarn_install_test::quote;
using tarn_install_test::run_in;

namespace {

struct failure_case {
    const char *name;
    const char *loop_options;
    const char *package_change; // shell command run inside the package directory
    const char *args;           // after the command word and --device DEV
    const char *expect;
    bool disk_untouched;
};

const failure_case kFailures[] = {
    {"install on a read-only device", "-r", "true", "install --gpt --yes", "the install of LOOP failed: ", true},
    {"clean of a read-only device", "-r", "true", "clean --yes", "the clean of LOOP failed: ", true},
    {"install without boot images", "", "true", "install --mbr --yes",
     "the install of LOOP failed: the engine reported a failure", false},
    {"install with a short boot.img", "", "truncate -s 100 boot/boot.img", "install --gpt --yes",
     "boot/boot.img of the package cannot be read; nothing was changed", true},
};

std::string with_loop_name(std::string text, const std::string &name)
{
    size_t at = text.find("LOOP");
    if (at != std::string::npos)
        text.replace(at, 4, name);
    return text;
}

TEST(InstallEngineFailures, EndWithTheReasonAndTheLog)
{
    TARN_SKIP_WITHOUT_LOOP();
    for (const failure_case &c : kFailures) {
        SCOPED_TRACE(c.name);
        Package pkg; // holds no boot images
        ASSERT_TRUE(pkg.ok());
        ASSERT_EQ(tarn_test::run("cd " + quote(pkg.path()) + " && " + c.package_change), 0);
        tarn_test::TempDir dir;
        std::string img = dir.file("disk.img");
        ASSERT_TRUE(tarn_test::make_sparse_file(img, 256ULL << 20));
        Loop loop(img, c.loop_options);
        ASSERT_TRUE(loop.ok());

        std::string out;
        EXPECT_EQ(run_in(pkg.path(), std::string(c.args) + " --device " + loop.path(), "", &out), 1) << out;
        expect_contains(out, with_loop_name(c.expect, loop.name()));
        EXPECT_EQ(out.find("now holds"), std::string::npos) << out;
        EXPECT_EQ(out.find("is clean"), std::string::npos) << out;
        if (c.disk_untouched) {
            struct stat st;
            ASSERT_EQ(stat(img.c_str(), &st), 0);
            EXPECT_EQ(st.st_blocks, 0) << "the disk image got written";
        }
        if (c.package_change == std::string("true"))
            expect_contains(out, "details are in " + pkg.file("log.txt"));
    }
}

} // namespace
