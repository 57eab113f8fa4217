// Package directory search from the executable's directory, and the first-sector template.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <unistd.h>

#include "log.h"
#include "settings.h"
#include "startup.h"
#include "test_util.h"

using tarn_test::TempDir;

namespace {

// Puts the working directory back at the end of a scope, since entering a package changes it for
// the whole process. Declare it after the TempDir or mount it may step into: destructors run in
// reverse order, so the process leaves the directory before that one is cleaned up.
class CwdGuard {
public:
    CwdGuard() { saved_ = getcwd(buf_, sizeof(buf_)) != nullptr; }
    ~CwdGuard()
    {
        // ADD_FAILURE is used because the fatal ASSERT macros return from the function, which a
        // destructor does not allow.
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

// Resolves symbolic links, so that a temporary path reached through a link still compares equal to
// what getcwd reports. Gives an empty string when the path does not exist.
std::string real(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? buf : "";
}

// A package directory as root would find it: boot/boot.img and the files read beside it.
bool make_package(const std::string &dir)
{
    // The commands are chained with &&, so one failure makes the result false. The closing chmod
    // takes write permission from group and others whatever the umask, because a package that
    // others can write to is refused.
    return tarn_test::run("mkdir -p " + dir + "/boot " + dir + "/tarnwick " + dir + "/tool && head -c 512 /dev/zero > " +
                          dir + "/boot/boot.img && echo 1.0 > " + dir + "/tarnwick/version && echo '[]' > " + dir +
                          "/tool/languages.json && echo 'exit 0' > " + dir + "/tool/TarnwickWorker.sh && chmod -R go-w " +
                          dir) == 0;
}

TEST(PackageDir, FoundOnlyWhereTheProgramLies)
{
    TempDir tmp;
    ASSERT_TRUE(make_package(tmp.path() + "/pkg"));
    ASSERT_TRUE(make_package(tmp.path() + "/root/usr/lib/tarnwick"));
    ASSERT_TRUE(make_package(tmp.path() + "/cwdpkg"));
    // The chain a to f probes how far up the search goes: from e, five levels below pkg, the
    // package is found; from f, six levels below, it is not.
    ASSERT_EQ(tarn_test::run("mkdir -p " + tmp.path() + "/pkg/a/b/c/d/e/f " + tmp.path() + "/root/usr/bin " +
                             tmp.path() + "/nowhere"),
              0);
    struct Case {
        const char *exe_dir;
        const char *cwd;
        int expected;
        const char *package; // the directory entered
        int installed;
    } cases[] = {
        {"/pkg", "/", TARN_PACKAGE_OK, "/pkg", 0},
        {"/pkg/a", "/", TARN_PACKAGE_OK, "/pkg", 0},
        {"/pkg/a/b/c/d/e", "/", TARN_PACKAGE_OK, "/pkg", 0},
        {"/pkg/a/b/c/d/e/f", "/", TARN_PACKAGE_NOT_FOUND, nullptr, 0},
        {"/root/usr/bin", "/", TARN_PACKAGE_OK, "/root/usr/lib/tarnwick", 1},
        // A working directory that holds a package of its own does not count.
        {"/nowhere", "/cwdpkg", TARN_PACKAGE_NOT_FOUND, nullptr, 0},
        {"/pkg/a", "/cwdpkg", TARN_PACKAGE_OK, "/pkg", 0},
        {"/pkg", "/pkg", TARN_PACKAGE_OK, "/pkg", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.exe_dir) + " from " + c.cwd);
        CwdGuard guard;
        // Resolved before use because it is compared with getcwd's answer when no package is
        // found.
        std::string start = real(tmp.path() + c.cwd);
        ASSERT_EQ(chdir(start.c_str()), 0);
        tarnwick_package_place place;
        char why[4200];
        EXPECT_EQ(tarnwick_enter_package_dir((tmp.path() + c.exe_dir).c_str(), &place, why, sizeof(why)), c.expected);
        if (c.package) {
            EXPECT_EQ(real(cwd()), real(tmp.path() + c.package));
            EXPECT_EQ(std::string(place.dir), real(tmp.path() + c.package));
            EXPECT_EQ(place.installed, c.installed);
        } else {
            // A failed search must leave the working directory where it was.
            EXPECT_EQ(cwd(), start);
        }
    }
}

// exe_dir/rel with "." and ".." folded, as realpath -m does.
std::string folded(const std::string &exe_dir, const char *rel)
{
    // Uses realpath -m rather than real(), because the log and settings directories need not exist
    // yet and real() would give an empty string for them.
    std::string out;
    tarn_test::run("realpath -m '" + exe_dir + "/" + rel + "'", &out);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

TEST(PackageDir, InstalledLayoutKeepsLogAndSettingsInTheSystemPlaces)
{
    // The build's layout (programs in bin/, the package TARN_PKGDIR_FROM_BIN from there) in a tree
    // of its own: the log and the settings stay inside that tree, where the system's places are.
    TempDir tmp;
    std::string bin = real(tmp.path()) + "/root/usr/bin";
    ASSERT_EQ(tarn_test::run("mkdir -p " + bin), 0);
    // The package goes where the build's relative path leads from bin, so the test follows
    // whichever layout was configured.
    ASSERT_TRUE(make_package(folded(bin, TARN_PKGDIR_FROM_BIN)));
    ASSERT_TRUE(make_package(tmp.path() + "/build/package"));
    std::string log_place = folded(bin, TARN_LOGDIR_FROM_BIN) + "/log.txt";
    std::string ini_place = folded(bin, TARN_CONFDIR_FROM_BIN) + "/Tarnwick2Disk.ini";
    // rfind with position 0 matches only at the start, which makes this a prefix test: the log
    // must lie inside the temporary tree before anything is written to it.
    ASSERT_EQ(log_place.rfind(real(tmp.path()) + "/root/", 0), 0u) << log_place;
    struct Case {
        const char *exe_dir;
        // Null means the file is expected beside the package, as a path relative to the directory
        // just entered.
        const char *log;
        const char *ini;
    } cases[] = {
        {"/root/usr/bin", log_place.c_str(), ini_place.c_str()},
        {"/build/package", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.exe_dir);
        CwdGuard guard;
        tarnwick_package_place place;
        char why[4200];
        std::string exe = tmp.path() + c.exe_dir;
        ASSERT_EQ(tarnwick_enter_package_dir(exe.c_str(), &place, why, sizeof(why)), TARN_PACKAGE_OK) << why;
        char log[4096], ini[4096];
        tarnwick_state_paths(&place, exe.c_str(), log, sizeof(log), ini, sizeof(ini));
        EXPECT_EQ(std::string(log), c.log ? c.log : "./log.txt");
        EXPECT_EQ(std::string(ini), c.ini ? c.ini : "./Tarnwick2Disk.ini");
    }
    // The installed layout's places are made when missing.
    CwdGuard guard;
    tarnwick_package_place place;
    char why[4200];
    ASSERT_EQ(tarnwick_enter_package_dir(bin.c_str(), &place, why, sizeof(why)), TARN_PACKAGE_OK);
    // With null for the last two arguments, the log and the settings must land in the places
    // worked out above.
    tarnwick_state_init(&place, bin.c_str(), nullptr, nullptr);
    tarnwick_syslog(1, "entry\n");
    EXPECT_EQ(access(log_place.c_str(), F_OK), 0) << log_place;
    EXPECT_EQ(std::string(g_ini_file), ini_place);
    // The log path is global; without this, entries from later tests would still go to this test's
    // temporary tree.
    snprintf(g_log_file, sizeof(g_log_file), "/dev/null");
}

TEST(PackageDir, ReadOnlyPackageKeepsLogAndSettingsInTheSystemPlaces)
{
    if (!tarn_test::is_root() || !tarn_test::have_tool("mount"))
        GTEST_SKIP() << "needs root to mount a package directory read-only";
    TempDir tmp;
    ASSERT_TRUE(make_package(tmp.path() + "/pkg"));
    ASSERT_EQ(tarn_test::run("mkdir -p " + tmp.path() + "/ro && mount --bind -o ro " + tmp.path() + "/pkg " +
                             tmp.path() + "/ro"),
              0);
    // A destructor does the unmounting, so it also happens when an ASSERT returns early. It runs
    // after the guard declared below has left the mount, which would otherwise be busy, and before
    // tmp is destroyed.
    struct Unmount {
        std::string dir;
        ~Unmount() { tarn_test::run("umount " + dir); }
    } unmount{tmp.path() + "/ro"};
    CwdGuard guard;
    tarnwick_package_place place;
    char why[4200];
    std::string exe = tmp.path() + "/ro";
    ASSERT_EQ(tarnwick_enter_package_dir(exe.c_str(), &place, why, sizeof(why)), TARN_PACKAGE_OK) << why;
    // The package does not count as installed, so the system paths below come from its being
    // read-only; the writable /build/package in the test above keeps ./log.txt.
    EXPECT_EQ(place.installed, 0);
    char log[4096], ini[4096];
    tarnwick_state_paths(&place, exe.c_str(), log, sizeof(log), ini, sizeof(ini));
    EXPECT_STREQ(log, "/var/log/tarnwick/log.txt");
    EXPECT_STREQ(ini, "/etc/tarnwick/Tarnwick2Disk.ini");
    EXPECT_STREQ(tarnwick_system_log_file(), "/var/log/tarnwick/log.txt");
}

TEST(PackageDir, RefusedWhenOthersCanChangeWhatRootReads)
{
    if (!tarn_test::is_root())
        GTEST_SKIP() << "needs root to own the package as root and hand files to another user";
    struct Case {
        const char *what;
        const char *change;  // shell command run in the package directory
        const char *named;   // the file the refusal names, relative to the package, or null when accepted
        const char *reason;
    } cases[] = {
        {"as made", "true", nullptr, nullptr},
        {"directory owned by a user", "chown 65534 .", "", "is writable by a user other than root"},
        {"boot image writable by all", "chmod o+w boot/boot.img", "/boot/boot.img",
         "is writable by a user other than root"},
        {"worker script writable by a group", "chgrp 100 tool/TarnwickWorker.sh && chmod g+w tool/TarnwickWorker.sh",
         "/tool/TarnwickWorker.sh", "is writable by a user other than root"},
        {"languages owned by a user", "chown 65534 tool/languages.json", "/tool/languages.json",
         "is writable by a user other than root"},
        {"tool directory writable by all", "chmod o+w tool", "/tool", "is writable by a user other than root"},
        {"tarncli owned by a user", "touch tarncli && chown 65534 tarncli", "/tarncli",
         "is writable by a user other than root"},
        {"version a link leaving the package", "rm tarnwick/version && ln -s /etc/hostname tarnwick/version",
         "/tarnwick/version", "is a symbolic link leaving the package"},
        {"languages a link inside the package", "mv tool/languages.json tool/l.json && ln -s l.json tool/languages.json",
         nullptr, nullptr},
        {"core image a link to a file others can write",
         "touch boot/real.xz && chmod o+w boot/real.xz && ln -s real.xz boot/core.img.xz", "/boot/real.xz",
         "is writable by a user other than root"},
        {"group root may write", "chmod g+w boot/boot.img", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new package for each case, so that one case's change of owner or mode cannot cause the
        // next refusal.
        TempDir tmp;
        std::string pkg = tmp.path() + "/pkg";
        ASSERT_TRUE(make_package(pkg));
        // Ownership is set to root first and the change applied after it, as the chown would undo
        // it in the other order. A change that fails stops the test here instead of leaving an
        // unaltered package to be judged.
        ASSERT_EQ(tarn_test::run("cd " + pkg + " && chown -R 0:0 . && " + c.change), 0);
        CwdGuard guard;
        // Moves to a known directory, so that the last check can tell a refused package was not
        // entered.
        ASSERT_EQ(chdir(tmp.path().c_str()), 0);
        tarnwick_package_place place;
        char why[4200];
        int rc = tarnwick_enter_package_dir(pkg.c_str(), &place, why, sizeof(why));
        if (!c.named) {
            EXPECT_EQ(rc, TARN_PACKAGE_OK) << why;
            continue;
        }
        EXPECT_EQ(rc, TARN_PACKAGE_UNTRUSTED);
        // The message starts with the resolved path of the offending file. For the core image link
        // that is the target, /boot/real.xz, not the link; for the package directory itself the
        // named part is empty.
        EXPECT_EQ(std::string(why), real(pkg) + c.named + " " + c.reason);
        EXPECT_EQ(cwd(), real(tmp.path())) << "a refused package is not entered";
    }
}

TEST(MbrTemplate, KeepsTheImageAndRenewsTheIdentity)
{
    TempDir tmp;
    std::string img = tmp.file("boot.img");
    std::string bytes(512, '\0');
    // Seven is odd, so any 256 neighbouring bytes all differ (1, 8, 15 and so on, modulo 256), and
    // a shifted or partial copy would show.
    for (int i = 0; i < 512; i++)
        bytes[i] = static_cast<char>(i * 7 + 1);
    ASSERT_TRUE(tarn_test::write_file(img, bytes.data(), bytes.size()));
    ASSERT_EQ(tarnwick_load_mbr_template(img.c_str()), 0);
    uint8_t first[512];
    // Copied out because the second load overwrites g_mbr_template.
    memcpy(first, g_mbr_template, 512);
    EXPECT_EQ(memcmp(first, bytes.data(), 384), 0);
    // Bytes 0 to 383 and 400 to 511 must match the image; the 16 bytes from 384 are left out here,
    // as they are expected to change with each load.
    EXPECT_EQ(memcmp(first + 400, bytes.data() + 400, 112), 0);
    ASSERT_EQ(tarnwick_load_mbr_template(img.c_str()), 0);
    EXPECT_NE(memcmp(first + 384, g_mbr_template + 384, 16), 0);

    // Only 100 of the 512 bytes, so the load must report failure, as it must for a missing file.
    ASSERT_TRUE(tarn_test::write_file(img, bytes.data(), 100));
    EXPECT_EQ(tarnwick_load_mbr_template(img.c_str()), 1);
    EXPECT_EQ(tarnwick_load_mbr_template(tmp.file("missing").c_str()), 1);
    // After the failed loads the template is all zero, so nothing of the image loaded earlier
    // remains to be used by mistake.
    for (uint8_t b : g_mbr_template)
        ASSERT_EQ(b, 0);
}
