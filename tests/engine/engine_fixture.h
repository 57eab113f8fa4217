#pragma once
// The package fixture of the engine tests (built with the tests): a package directory with a
// first-sector template, a stage-1 image and a 32 MiB FAT16 EFI image. Tests run with it as the
// current directory, as the installer runs in its package directory.
#include <climits>
#include <string>
#include <unistd.h>

#include "startup.h"
#include "test_util.h"

class InPackageDir {
public:
    explicit InPackageDir(const std::string &dir = TARN_PACKAGE_FIXTURE)
    {
        ok_ = getcwd(saved_, sizeof(saved_)) != nullptr && chdir(dir.c_str()) == 0;
        if (ok_)
            tarnwick_load_mbr_template("boot/boot.img");
    }
    ~InPackageDir()
    {
        if (ok_ && chdir(saved_) != 0)
            ADD_FAILURE() << "cannot return to " << saved_;
    }
    InPackageDir(const InPackageDir &) = delete;
    InPackageDir &operator=(const InPackageDir &) = delete;
    bool ok() const { return ok_; }

private:
    char saved_[PATH_MAX];
    bool ok_;
};

// A copy of the fixture that a test may change.
inline bool copy_package_fixture(const std::string &to)
{
    return tarn_test::run(std::string("cp -r '") + TARN_PACKAGE_FIXTURE + "/.' '" + to + "'") == 0;
}

// The decoded EFI image of the fixture as a file.
inline bool decode_fixture_efi_image(const std::string &to)
{
    return tarn_test::run(std::string("xz -dc '") + TARN_PACKAGE_FIXTURE + "/tarnwick/tarnwick.disk.img.xz' > '" +
                          to + "'") == 0;
}

inline std::string mtools_cat(const std::string &image, const std::string &path)
{
    std::string out;
    if (tarn_test::run("MTOOLS_SKIP_CHECK=1 mtype -i '" + image + "' '::" + path + "' 2>/dev/null", &out) != 0)
        return "<missing>";
    return out;
}
