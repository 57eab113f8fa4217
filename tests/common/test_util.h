#pragma once
// Small helpers shared by the tests: temporary directories, sparse image files, loop devices that
// are always detached, and running an external checker with its output.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tarn_test {

// Runs a shell command; returns its exit status and puts stdout+stderr into *output.
inline int run(const std::string &cmd, std::string *output = nullptr)
{
    std::string full = cmd + " 2>&1";
    FILE *p = popen(full.c_str(), "r");
    if (!p)
        return -1;
    std::string out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    int status = pclose(p);
    if (output)
        *output = out;
    if (status == -1)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline bool have_tool(const std::string &name)
{
    return run("command -v " + name + " >/dev/null") == 0;
}

inline bool is_root()
{
    return geteuid() == 0;
}

// A directory under /tmp, removed with its contents at the end of the scope.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/tarn-test-XXXXXX";
        const char *p = mkdtemp(tmpl);
        path_ = p ? p : "";
    }
    ~TempDir()
    {
        if (!path_.empty())
            run("rm -rf '" + path_ + "'");
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Creates (or truncates) a sparse file of the given size; returns false on failure.
inline bool make_sparse_file(const std::string &path, unsigned long long size)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
    close(fd);
    return ok;
}

// A loop device over a file the test created; detached in the destructor, also when a test fails.
// options go to losetup as they are: "-P" (partitions), "-r" (read only), "--sector-size 4096".
// Detaches a loop device and waits (at most 10 s) until the kernel has let go of it: a device that
// someone (udev's probe) still holds is only detached on the last close, and until then it is a
// second device over the file.
inline void detach_loop(const std::string &dev)
{
    std::string sys = "/sys/block/" + dev.substr(dev.rfind('/') + 1) + "/loop/backing_file";
    auto backing = [&sys] {
        std::string text;
        if (FILE *f = fopen(sys.c_str(), "r")) {
            char buf[4096];
            size_t n = fread(buf, 1, sizeof(buf), f);
            text.assign(buf, n);
            fclose(f);
        }
        return text;
    };
    std::string attached = backing();
    run("losetup -d '" + dev + "'");
    // Another test may attach the freed device to its own file at once: only ours is waited for.
    for (int i = 0; i < 500 && !attached.empty() && backing() == attached; i++)
        usleep(20000);
}

class LoopDevice {
public:
    explicit LoopDevice(const std::string &file, const std::string &options = "")
    {
        std::string out;
        if (run("losetup -f --show " + options + " '" + file + "'", &out) == 0) {
            while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
                out.pop_back();
            if (out.rfind("/dev/loop", 0) == 0)
                dev_ = out;
        }
    }
    ~LoopDevice()
    {
        if (!dev_.empty())
            detach_loop(dev_);
    }
    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;
    bool ok() const { return !dev_.empty(); }
    const std::string &path() const { return dev_; }     // "/dev/loopN"
    std::string name() const { return dev_.empty() ? "" : dev_.substr(5); } // "loopN"

private:
    std::string dev_;
};

// An exfat-fuse mount, unmounted in the destructor (also when the test fails). The unmount waits
// until the file system's process has ended: it writes its last sectors after umount returns, and
// a test that looks at the device before then sees them land later.
class FuseMount {
public:
    FuseMount(const std::string &dev, const std::string &dir) : dir_(dir)
    {
        mounted_ = run("mount.exfat-fuse '" + dev + "' '" + dir + "'", &output_) == 0;
    }
    ~FuseMount() { unmount(); }
    FuseMount(const FuseMount &) = delete;
    FuseMount &operator=(const FuseMount &) = delete;
    bool ok() const { return mounted_; }
    const std::string &output() const { return output_; }
    bool unmount()
    {
        if (!mounted_)
            return true;
        for (int i = 0; i < 50 && mounted_; i++) {
            if (run("fusermount -u '" + dir_ + "' || umount '" + dir_ + "'") == 0)
                mounted_ = false;
            else
                usleep(100000);
        }
        if (mounted_)
            return false;
        for (int i = 0; i < 200; i++) {
            if (run("pgrep -f -- 'exfat-fuse .* " + dir_ + "$' >/dev/null") != 0)
                return true;
            usleep(50000);
        }
        return false;
    }

private:
    std::string dir_;
    std::string output_;
    bool mounted_ = false;
};

// Why loop-device tests cannot run here, or "" when they can.
inline std::string loop_unavailable_reason()
{
    if (!is_root())
        return "needs root to attach loop devices";
    if (access("/dev/loop-control", F_OK) != 0)
        return "no /dev/loop-control on this machine";
    if (!have_tool("losetup"))
        return "losetup is not installed";
    return "";
}

#define TARN_SKIP_WITHOUT_LOOP()                                                   \
    do {                                                                           \
        std::string why_ = tarn_test::loop_unavailable_reason();                   \
        if (!why_.empty())                                                         \
            GTEST_SKIP() << why_;                                                  \
    } while (0)

// Runs an external checker and records a failure with its output when it does not exit 0.
inline void expect_checker_clean(const std::string &cmd)
{
    std::string out;
    int rc = run(cmd, &out);
    EXPECT_EQ(rc, 0) << "checker failed: " << cmd << "\n" << out;
}

inline std::vector<unsigned char> read_file(const std::string &path)
{
    std::vector<unsigned char> data;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return data;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

inline bool write_file(const std::string &path, const void *data, size_t len)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = len == 0 || fwrite(data, 1, len, f) == len;
    return fclose(f) == 0 && ok;
}

} // namespace tarn_test
