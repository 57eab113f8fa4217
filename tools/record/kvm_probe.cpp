/*
 * Finds out whether KVM works by booting a tiny guest under it, since a device node that opens
 * does not prove that a guest runs. kvm_probe_run uses an installed kernel with an initramfs built
 * here in memory, or a boot sector image when no kernel can be read. The guest's serial port goes
 * to a file in a temporary directory, and the marker in that file decides the result.
 */
#include "kvm_probe.h"

#include "child_process.h"
#include "kvm_probe_images.h"
#include "temp_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace {

const char marker[] = "TARNWICK-KVM-PROBE-OK";

// Being listed in /boot is not enough, as some distributions let root alone read the kernel
// images.
bool readable(const std::string &path)
{
    return access(path.c_str(), R_OK) == 0;
}

// The running kernel's image, else the last /boot/vmlinuz-* by name; "" when none is readable.
std::string find_kernel()
{
    struct utsname u;
    if (uname(&u) == 0) {
        std::string own = std::string("/boot/vmlinuz-") + u.release;
        if (readable(own))
            return own;
    }
    std::vector<std::string> found;
    if (DIR *d = opendir("/boot")) {
        while (struct dirent *e = readdir(d)) {
            if (strncmp(e->d_name, "vmlinuz-", 8) == 0)
                found.push_back(std::string("/boot/") + e->d_name);
        }
        closedir(d);
    }
    std::sort(found.begin(), found.end());
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
        if (readable(*it))
            return *it;
    }
    return "";
}

// The newc format has fields of eight hexadecimal digits without a terminator: 0100755 becomes
// "000081ED". The ninth byte of buf holds snprintf's null and is not copied.
void cpio_field(std::string *out, unsigned long value)
{
    char buf[9];
    snprintf(buf, sizeof(buf), "%08lX", value);
    out->append(buf, 8);
}

// Alignment counts from the start of the archive, so out must hold the archive from its first
// byte. The header of 6 + 13 * 8 = 110 bytes and "init" with its null make 115, padded to 116.
void cpio_pad(std::string *out)
{
    while (out->size() % 4)
        out->push_back('\0');
}

// One newc entry; mode includes the file type bits.
void cpio_entry(std::string *out, const char *name, unsigned long mode, const unsigned char *data,
                size_t len)
{
    out->append("070701");
    // In the format's order; the values set are inode 1, the mode, one link, the data length and
    // the name length, which includes the null.
    unsigned long fields[13] = {1, mode, 0, 0, 1, 0, len, 0, 0, 0, 0, strlen(name) + 1, 0};
    for (unsigned long f : fields)
        cpio_field(out, f);
    out->append(name, strlen(name) + 1);
    cpio_pad(out);
    out->append(reinterpret_cast<const char *>(data), len);
    cpio_pad(out);
}

// Buffered data may reach the disk as late as fclose, so its result counts too, and the file is
// closed even after a short write.
bool write_whole(const std::string &path, const std::string &data)
{
    FILE *f = fopen(path.c_str(), "wbe");
    if (!f)
        return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

// The data is gathered before the search, so a text split between two reads is still found.
// Reading stops at about 1 MiB.
bool file_contains(const std::string &path, const char *text)
{
    FILE *f = fopen(path.c_str(), "rbe");
    if (!f)
        return false;
    std::string data;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0 && data.size() < (1u << 20))
        data.append(buf, n);
    fclose(f);
    return data.find(text) != std::string::npos;
}

} // namespace

kvm_probe_result kvm_probe_run(const std::string &qemu, int timeout_ms)
{
    kvm_probe_result result = {false, ""};
    // Opened just to get a precise reason from errno; QEMU opens the device itself.
    int fd = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        result.how = std::string("no, /dev/kvm cannot be opened: ") + strerror(errno);
        return result;
    }
    close(fd);
    temp_dir dir;
    if (!temp_dir_create(&dir, "tarnwick-kvm-probe")) {
        result.how = "no, no temporary directory for the probe";
        return result;
    }
    std::string serial = dir.path + "/serial.log";
    // With -no-reboot a guest that resets ends QEMU, so a probe that finishes early does not use
    // up the timeout.
    std::vector<std::string> argv = {qemu, "-accel", "kvm", "-cpu", "host", "-m", "128",
                                     "-display", "none", "-nodefaults", "-no-reboot",
                                     "-serial", "file:" + serial};
    std::string kernel = find_kernel();
    std::string guest;
    if (!kernel.empty()) {
        std::string cpio;
        cpio_entry(&cpio, "init", 0100755, kvm_probe_init, sizeof(kvm_probe_init));
        // The entry with this name marks the end of a newc archive.
        cpio_entry(&cpio, "TRAILER!!!", 0, nullptr, 0);
        std::string initrd = dir.path + "/probe.cpio";
        if (!write_whole(initrd, cpio)) {
            result.how = "no, the probe's initramfs cannot be written";
            return result;
        }
        // panic=-1 makes the kernel reboot at once on a panic, which -no-reboot turns into the end
        // of QEMU.
        argv.insert(argv.end(), {"-kernel", kernel, "-initrd", initrd, "-append",
                                 "console=ttyS0 quiet panic=-1"});
        guest = "kernel " + kernel;
    } else {
        std::string image = dir.path + "/probe.img";
        if (!write_whole(image, std::string(reinterpret_cast<const char *>(kvm_probe_bootsector),
                                            sizeof(kvm_probe_bootsector)))) {
            result.how = "no, the probe's boot sector cannot be written";
            return result;
        }
        // The isa-debug-exit device gives the boot sector a way to end QEMU, by writing to port
        // 0xf4.
        argv.insert(argv.end(), {"-device", "isa-debug-exit,iobase=0xf4,iosize=4", "-drive",
                                 "file=" + image + ",format=raw,if=floppy", "-boot", "a"});
        guest = "boot sector";
    }
    std::string output;
    // The exit status is left aside: a guest that printed the marker and then ran into the timeout
    // still counts as a yes.
    child_run_capture(argv, timeout_ms, &output);
    result.usable = file_contains(serial, marker);
    char secs[32];
    snprintf(secs, sizeof(secs), "%d", timeout_ms / 1000);
    result.how = result.usable ? "yes, a probe boot (" + guest + ") under KVM reached its end"
                               : "no, a probe boot (" + guest + ") under KVM gave no output within " +
                                     secs + " s";
    return result;
}
