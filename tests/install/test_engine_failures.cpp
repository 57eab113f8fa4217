// Failures the engine meets, injected from outside the program: a read-only device, a package
// without boot images, a first-sector template that is too short. Each ends with status 1, the
// reason and the place of the log, and never with a success message.
#include "hidden_helper.h"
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
    bool boot_images = false; // the package holds them (the job gets past decoding them)
};

const failure_case kFailures[] = {
    // In the user's words, with what to do; the system's words stay in the log.
    {"install on a read-only device", "-r", "true", "install --gpt --yes",
     "the install of LOOP failed: the disk is write-protected (read-only): nothing was written. Unlock it", true, true},
    {"clean of a read-only device", "-r", "true", "clean --yes",
     "the clean of LOOP failed: the disk is write-protected (read-only): nothing was written. Unlock it", true},
    // The images are decoded before the first write: the disk stays as it was.
    {"install without boot images", "", "true", "install --mbr --yes",
     "the install of LOOP failed: Failed to decode boot/core.img.xz", true},
    {"install with a cluster size NTFS cannot take", "", "true", "install --mbr --fs ntfs --cluster 8192 --yes",
     "the install of LOOP failed: a cluster size of 8192 sectors is not valid for NTFS: a power of two from 1 to "
     "4096 sectors",
     true},
    {"install with a short boot.img", "", "truncate -s 100 boot/boot.img", "install --gpt --yes",
     "boot/boot.img of the package cannot be read; nothing was changed", true},
};

std::string with_loop_name(std::string text, const std::string &name)
{
    for (size_t at = text.find("LOOP"); at != std::string::npos; at = text.find("LOOP", at + name.size()))
        text.replace(at, 4, name);
    return text;
}

// The last line of a text, without its line end.
std::string last_line(std::string text)
{
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    size_t at = text.rfind('\n');
    return at == std::string::npos ? text : text.substr(at + 1);
}

// 0 when every line of text is one JSON object, judged by Python's strict parser on strict UTF-8.
int check_json_lines(const std::string &text, std::string *parsed)
{
    return tarn_test::run("printf '%s' " + quote(text) +
                              " | python3 -c 'import sys, json\n"
                              "for l in sys.stdin.buffer.read().decode(\"utf-8\").splitlines():\n"
                              "    o = json.loads(l); print(o.get(\"result\", o.get(\"phase\")), o.get(\"reason\", \"\"))'",
                          parsed);
}

TEST(InstallEngineFailures, EndWithTheReasonAndTheLog)
{
    TARN_SKIP_WITHOUT_LOOP();
    for (const failure_case &c : kFailures) {
        SCOPED_TRACE(c.name);
        Package pkg(c.boot_images); // without them unless the case needs them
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
        if (c.package_change == std::string("true")) {
            EXPECT_EQ(last_line(out), "The details are in " + pkg.file("log.txt") + ".") << out;
        }
        if (c.loop_options == std::string("-r")) {
            std::string log;
            tarn_test::run("cat " + quote(pkg.file("log.txt")), &log);
            expect_contains(log, "disk " + loop.path() + " is read-only (BLKROGET 1)");
            EXPECT_EQ(out.find("Operation not permitted"), std::string::npos) << out;
        }

        // The same failure for a script: one JSON line with the result and the engine's reason.
        if (std::string(c.args).find("--yes") != std::string::npos && c.package_change == std::string("true")) {
            std::string json, parsed;
            EXPECT_EQ(run_in(pkg.path(), std::string(c.args) + " --json --device " + loop.path(), "", &json), 1);
            ASSERT_EQ(check_json_lines(json, &parsed), 0) << json << parsed;
            expect_contains(parsed, "failed " + with_loop_name(c.expect, loop.name()).substr(
                                                    with_loop_name(c.expect, loop.name()).find(": ") + 2));
        }
    }
}

TEST(InstallEngineFailures, NtfsWithoutMkntfsIsRefusedBeforeAnythingIsWritten)
{
    TARN_SKIP_WITHOUT_LOOP();
    Package pkg(true);
    ASSERT_TRUE(pkg.ok());
    if (!pkg.full())
        GTEST_SKIP() << "needs the package fixture with boot images";
    tarn_test::TempDir dir;
    std::string img = dir.file("disk.img");
    ASSERT_TRUE(tarn_test::make_sparse_file(img, 256ULL << 20));
    Loop loop(img);
    ASSERT_TRUE(loop.ok());
    // The machine without mkntfs: the program looks for it in the system's directories only.
    tarn_test::HiddenHelper hidden("mkntfs");
    ASSERT_TRUE(hidden.ok()) << "no private mount namespace to hide mkntfs in";
    std::string out;
    tarn_test::run("cd " + quote(pkg.path()) + " && " + quote(pkg.program()) + " install --fs ntfs --yes --device " +
                       loop.path() + " </dev/null",
                   &out);
    expect_contains(out, "the install of " + loop.name() + " failed: NTFS needs mkntfs (package ntfs-3g)");
    struct stat st;
    ASSERT_EQ(stat(img.c_str(), &st), 0);
    EXPECT_EQ(st.st_blocks, 0) << "the disk image got written";
}

} // namespace

namespace {

// A refusal of the rules checked before the engine is asked also ends a --json run with its
// result line.
TEST(InstallEngineFailures, RefusedRulesEndJsonRunsWithTheirResultLine)
{
    TARN_SKIP_WITHOUT_LOOP();
    Package pkg;
    ASSERT_TRUE(pkg.ok());
    tarn_test::TempDir dir;
    std::string img = dir.file("disk.img");
    ASSERT_TRUE(tarn_test::make_sparse_file(img, 256ULL << 20));
    Loop loop(img);
    ASSERT_TRUE(loop.ok());
    std::string out;
    EXPECT_EQ(run_in(pkg.path(), "install --mbr --reserve 250M --yes --json --device " + loop.path(), "", &out), 1);
    expect_contains(out, loop.name() + ": keeping 250 MiB free leaves 6 MiB of the disk's 256 MiB; Tarnwick needs 64 "
                                       "MiB beside it");
    expect_contains(out, "{\"result\":\"failed\",\"command\":\"install\",\"disk\":\"" + loop.name() +
                             "\",\"reason\":\"refused before anything was written: " + loop.name() +
                             ": keeping 250 MiB free leaves 6 MiB of the disk's 256 MiB; Tarnwick needs 64 MiB beside "
                             "it");
}

} // namespace
