// Package directory search from the executable's directory, and the first-sector template.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <unistd.h>

#include "startup.h"
#include "test_util.h"

using tarn_test::TempDir;

namespace {

class CwdGuard {
public:
    CwdGuard() { saved_ = getcwd(buf_, sizeof(buf_)) != nullptr; }
    ~CwdGuard()
    {
        if (saved_ && chdir(buf_) != 0)
            ADD_FAILURE() << "cannot return to " << buf_;
    }

private:
    char buf_[PATH_MAX];
    bool saved_;
};

std::string cwd()
{
    char buf[PATH_MAX];
    return getcwd(buf, sizeof(buf)) ? buf : "";
}

} // namespace

TEST(PackageDir, FoundUpToFiveLevelsAboveTheExecutable)
{
    TempDir tmp;
    ASSERT_EQ(tarn_test::run("mkdir -p " + tmp.path() + "/pkg/boot " + tmp.path() +
                             "/pkg/a/b/c/d/e/f && touch " + tmp.path() + "/pkg/boot/boot.img"),
              0);
    struct Case {
        const char *exe_dir;
        int expected;
    } cases[] = {{"", 0}, {"/a", 0}, {"/a/b/c/d/e", 0}, {"/a/b/c/d/e/f", 1}};
    for (const Case &c : cases) {
        CwdGuard guard;
        ASSERT_EQ(chdir(tmp.path().c_str()), 0);
        std::string exe = tmp.path() + "/pkg" + c.exe_dir;
        EXPECT_EQ(tarnwick_enter_package_dir(exe.c_str()), c.expected) << c.exe_dir;
        if (c.expected == 0) {
            char real[PATH_MAX];
            ASSERT_NE(realpath((tmp.path() + "/pkg").c_str(), real), nullptr);
            EXPECT_EQ(cwd(), real) << c.exe_dir;
        } else {
            EXPECT_EQ(cwd(), tmp.path()) << c.exe_dir;
        }
    }
}

TEST(PackageDir, CurrentDirectoryWinsWhenItHoldsThePackage)
{
    TempDir tmp;
    ASSERT_EQ(tarn_test::run("mkdir -p " + tmp.path() + "/boot && touch " + tmp.path() + "/boot/boot.img"), 0);
    CwdGuard guard;
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    EXPECT_EQ(tarnwick_enter_package_dir("/nonexistent"), 0);
    EXPECT_EQ(cwd(), tmp.path());
}

TEST(MbrTemplate, KeepsTheImageAndRenewsTheIdentity)
{
    TempDir tmp;
    std::string img = tmp.file("boot.img");
    std::string bytes(512, '\0');
    for (int i = 0; i < 512; i++)
        bytes[i] = static_cast<char>(i * 7 + 1);
    ASSERT_TRUE(tarn_test::write_file(img, bytes.data(), bytes.size()));
    ASSERT_EQ(tarnwick_load_mbr_template(img.c_str()), 0);
    uint8_t first[512];
    memcpy(first, g_mbr_template, 512);
    EXPECT_EQ(memcmp(first, bytes.data(), 384), 0);
    EXPECT_EQ(memcmp(first + 400, bytes.data() + 400, 112), 0);
    ASSERT_EQ(tarnwick_load_mbr_template(img.c_str()), 0);
    EXPECT_NE(memcmp(first + 384, g_mbr_template + 384, 16), 0);

    ASSERT_TRUE(tarn_test::write_file(img, bytes.data(), 100));
    EXPECT_EQ(tarnwick_load_mbr_template(img.c_str()), 1);
    EXPECT_EQ(tarnwick_load_mbr_template(tmp.file("missing").c_str()), 1);
    for (uint8_t b : g_mbr_template)
        ASSERT_EQ(b, 0);
}
