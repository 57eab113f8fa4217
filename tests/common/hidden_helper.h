#pragma once
// A machine without one helper program, as a program running as root sees it: every copy of the
// program in the system's directories (/usr/sbin, /usr/bin, /sbin, /bin) covered by an empty file
// that cannot be run, in a private mount namespace of the calling thread (the threads and
// processes it starts afterwards inherit it; the machine's mounts are never touched). The covers go
// with the object; the thread keeps its private copy of the mounts.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarn_test {

class HiddenHelper {
public:
    explicit HiddenHelper(const std::string &name)
    {
        if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return;
        char dir[] = "/tmp/tarn-hidden-XXXXXX";
        if (!mkdtemp(dir))
            return;
        dir_ = dir;
        std::string blank = dir_ + "/blank";
        int fd = open(blank.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        close(fd);
        for (const char *dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
            char real[PATH_MAX];
            std::string path = std::string(dir) + "/" + name;
            if (!realpath(path.c_str(), real))
                continue;
            bool seen = false;
            for (const std::string &c : covered_)
                seen = seen || c == real;
            if (seen)
                continue;
            if (mount(blank.c_str(), real, nullptr, MS_BIND, nullptr) != 0)
                return;
            covered_.push_back(real);
        }
        ok_ = true;
    }
    ~HiddenHelper()
    {
        for (auto it = covered_.rbegin(); it != covered_.rend(); ++it)
            umount2(it->c_str(), MNT_DETACH);
        if (!dir_.empty()) {
            remove((dir_ + "/blank").c_str());
            rmdir(dir_.c_str());
        }
    }
    HiddenHelper(const HiddenHelper &) = delete;
    HiddenHelper &operator=(const HiddenHelper &) = delete;
    bool ok() const { return ok_; }

private:
    std::string dir_;
    std::vector<std::string> covered_;
    bool ok_ = false;
};

} // namespace tarn_test
