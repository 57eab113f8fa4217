#pragma once
// Running the built tarnwick-install in a package directory fixture, and loop devices with the
// options these tests need (sector size, a read-only window onto one partition).
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "shell_helpers.h"
#include "test_util.h"

namespace tarn_install_test {

using tarn_test::quote;

// A package directory. The start-up checks need only boot/boot.img (and the version is shown);
// a real install needs the boot images of the shared package fixture, which takes seconds to make.
class Package {
public:
    explicit Package(bool with_boot_images = false)
    {
        struct stat st;
        if (with_boot_images && stat(PACKAGE_FIXTURE_SCRIPT, &st) == 0) {
            ok_ = tarn_test::run("bash " + quote(PACKAGE_FIXTURE_SCRIPT) + " " + quote(dir_.path())) == 0;
            full_ = ok_;
        } else {
            std::string cmd = "mkdir -p " + quote(dir_.file("boot")) + " " + quote(dir_.file("tarnwick")) +
                              " && head -c 512 /dev/zero > " + quote(dir_.file("boot/boot.img")) +
                              " && echo 9.9.9-test > " + quote(dir_.file("tarnwick/version"));
            ok_ = tarn_test::run(cmd) == 0;
        }
        // The program is found only where the package is: it lies in the package, as in
        // build/package.
        ok_ = ok_ && tarn_test::run("cp " + quote(TARNWICK_INSTALL_BIN) + " " + quote(program())) == 0;
    }
    std::string program() const { return dir_.file("tarnwick-install"); }
    bool ok() const { return ok_; }
    // The boot images are there, so the engine can really install.
    bool full() const { return full_; }
    const std::string &path() const { return dir_.path(); }
    std::string file(const std::string &name) const { return dir_.file(name); }

private:
    tarn_test::TempDir dir_;
    bool ok_ = false;
    bool full_ = false;
};

// Runs tarnwick-install from dir with the shell words args; input (may be empty) is its standard
// input. The program is dir's own copy when dir holds one (a Package), else the built one.
// Returns the exit status; stdout and stderr go to *out.
inline int run_in(const std::string &dir, const std::string &args, const std::string &input = "",
                  std::string *out = nullptr)
{
    std::string own = dir + "/tarnwick-install";
    std::string program = access(own.c_str(), X_OK) == 0 ? quote(own) : std::string(TARNWICK_INSTALL_BIN);
    std::string cmd = "cd " + quote(dir) + " && printf '%s' " + quote(input) + " | " + program + " " + args;
    return tarn_test::run(cmd, out);
}

// A loop device with extra losetup options (-b 4096, -r -o OFF --sizelimit N), detached at the
// end of the scope.
class Loop {
public:
    Loop(const std::string &file, const std::string &options = "")
    {
        std::string out;
        if (tarn_test::run("losetup -f --show " + options + " " + quote(file), &out) == 0) {
            while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
                out.pop_back();
            if (out.rfind("/dev/loop", 0) == 0)
                dev_ = out;
        }
    }
    ~Loop()
    {
        if (!dev_.empty())
            tarn_test::detach_loop(dev_);
    }
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;
    bool ok() const { return !dev_.empty(); }
    const std::string &path() const { return dev_; }
    std::string name() const { return dev_.empty() ? "" : dev_.substr(5); }

private:
    std::string dev_;
};

inline void expect_contains(const std::string &text, const std::string &part)
{
    EXPECT_NE(text.find(part), std::string::npos) << "missing: " << part << "\nin:\n" << text;
}

} // namespace tarn_install_test
