/*
 * Finds what a recording needs (the QEMU program, its version line, the SeaBIOS or OVMF firmware),
 * works out what kind of target is to be booted, and turns options and plan into QEMU's argument
 * list. The target's kind has to be in the plan before a command line is built, as it selects the
 * drive and the boot order. The recording and its rerun share build_argv and differ in where the
 * console, QMP and the OVMF variables go. The lookups return 0, or -1 with the reason in *error.
 */
#include "qemu_setup.h"

#include "child_process.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// build_argv turns each name into a -trace option of its own.
const char *const qemu_trace_events[] = {
    "serial_read", "serial_write",
    "ide_sector_read", "ide_sector_write", "cd_read_sector", "cd_read_sector_sync",
    "blk_co_preadv", "blk_co_pwritev", "virtio_blk_handle_read", "virtio_blk_handle_write",
    "cpu_in", "cpu_out", "ide_ioport_read", "ide_ioport_write", "pci_cfg_read", "pci_cfg_write",
};
// Taken from the array itself, so it follows when an event is added or removed.
const size_t qemu_trace_event_count = sizeof(qemu_trace_events) / sizeof(qemu_trace_events[0]);

namespace {

// The test for a regular file matters because access with X_OK also succeeds on a directory that
// may be searched.
bool is_executable_file(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// A file name inside a -drive option, where a "," would start another option: QEMU reads ",," as
// a literal comma.
std::string drive_file(const std::string &path)
{
    // "a,b.iso" becomes "a,,b.iso". The result is for option strings only; a path that is an
    // argument of its own must not be doubled.
    std::string file;
    for (char c : path) {
        file.push_back(c);
        if (c == ',')
            file.push_back(',');
    }
    return file;
}

bool is_readable_file(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), R_OK) == 0;
}

} // namespace

int qemu_find_program(const std::string &name, std::string *path, std::string *error)
{
    // As in a shell, a name with a slash is a path and PATH is not searched for it.
    if (name.find('/') != std::string::npos) {
        if (is_executable_file(name)) {
            *path = name;
            return 0;
        }
        *error = "QEMU is missing: " + name + " is not an executable program";
        return -1;
    }
    const char *env = getenv("PATH");
    std::string dirs = env ? env : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        // Empty parts of PATH, as in "/usr/bin::/bin", are skipped, so the current directory is
        // not searched through them.
        if (!dir.empty()) {
            std::string candidate = dir + "/" + name;
            if (is_executable_file(candidate)) {
                *path = candidate;
                return 0;
            }
        }
        // After the last directory end is dirs.size(), so start becomes one more than that and the
        // loop ends.
        start = end + 1;
    }
    *error = "QEMU is missing: " + name + " is not in PATH (install qemu-system-x86)";
    return -1;
}

int qemu_read_version(const std::string &qemu, std::string *version, std::string *error)
{
    std::string out;
    int rc = child_run_capture({qemu, "--version"}, 10000, &out);
    // Only the first line is kept. Without a line end find gives npos, and substr then takes the
    // whole output.
    size_t nl = out.find('\n');
    std::string first = out.substr(0, nl);
    if (rc != 0 || first.find("QEMU") == std::string::npos) {
        *error = "QEMU does not answer: " + qemu + " --version failed";
        return -1;
    }
    *version = first;
    return 0;
}

int qemu_find_seabios(const std::string &qemu, std::string *path, std::string *error)
{
    std::string out;
    // Makes QEMU list its data directories, one on a line. The exit status is not looked at: a
    // failed call without usable output ends in the error below.
    child_run_capture({qemu, "-L", "help"}, 10000, &out);
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        std::string dir = out.substr(start, end - start);
        // Lines that are no absolute path are passed over, and the first directory with the file
        // wins, so QEMU's own order counts.
        if (!dir.empty() && dir[0] == '/' && is_readable_file(dir + "/bios-256k.bin")) {
            *path = dir + "/bios-256k.bin";
            return 0;
        }
        start = end + 1;
    }
    *error = "the firmware is missing: SeaBIOS (bios-256k.bin) is in none of QEMU's directories "
             "(install seabios)";
    return -1;
}

int qemu_find_ovmf(const std::string &dir, std::string *code, std::string *vars, std::string *error)
{
    // Code and variable store belong together by size, so they are taken as a pair and never
    // mixed; the 4M pair is preferred when both are there.
    static const char *const pairs[][2] = {
        {"OVMF_CODE_4M.fd", "OVMF_VARS_4M.fd"},
        {"OVMF_CODE.fd", "OVMF_VARS.fd"},
    };
    for (const auto &pair : pairs) {
        std::string c = dir + "/" + pair[0];
        std::string v = dir + "/" + pair[1];
        if (is_readable_file(c) && is_readable_file(v)) {
            *code = c;
            *vars = v;
            return 0;
        }
    }
    *error = "the firmware is missing: no OVMF_CODE_4M.fd/OVMF_VARS_4M.fd or OVMF_CODE.fd/"
             "OVMF_VARS.fd in " + dir + " (install ovmf)";
    return -1;
}

int qemu_inspect_target(const std::string &path, qemu_target *target, std::string *error)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot read the target " + path + ": " + strerror(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))) {
        close(fd);
        *error = "the target " + path + " is neither a file nor a block device";
        return -1;
    }
    // The ISO 9660 volume descriptor "CD001" at byte 32769, the qcow2 magic at byte 0.
    unsigned char buf[32774];
    // pread may return less than asked for, so it is repeated until the buffer is full or the
    // target ends. The buffer is 32769 + 5 bytes, just enough to reach the end of "CD001".
    size_t got = 0;
    while (got < sizeof(buf)) {
        ssize_t n = pread(fd, buf + got, sizeof(buf) - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // close may change errno, so the reason is saved first.
            int err = errno;
            close(fd);
            *error = "cannot read the target " + path + ": " + strerror(err);
            return -1;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    // From here on the first 512 bytes are known to be filled, which the comparison with the qcow2
    // magic relies on.
    if (got < 512) {
        *error = "the target " + path + " is too small to boot (" + std::to_string(got) + " bytes)";
        return -1;
    }
    // The device test comes first, so a block device is booted as a disk even when it holds an ISO
    // file system. For a file, the length test keeps memcmp off bytes that were never read: a
    // 20000-byte file cannot be an ISO.
    if (S_ISBLK(st.st_mode)) {
        target->kind = TARGET_BLOCK_DEVICE;
    } else if (got >= sizeof(buf) && memcmp(buf + 32769, "CD001", 5) == 0) {
        target->kind = TARGET_ISO;
    } else if (memcmp(buf, "QFI\xfb", 4) == 0) {
        // A qcow2 image names its backing file itself, which could be any file or a network
        // address: only raw images are booted.
        *error = "the target " + path + " is a qcow2 image; convert it to a raw image first "
                 "(qemu-img convert -O raw)";
        return -1;
    } else {
        // Anything not recognised counts as a raw disk image; its contents are not checked for a
        // boot sector.
        target->kind = TARGET_DISK_IMAGE;
    }
    return 0;
}

namespace {

// The command line; serial and qmp are the -chardev backends of the console and of QMP, vars
// the OVMF variable store's -drive options after "file.filename=".
std::vector<std::string> build_argv(const record_options &opts, const qemu_plan &plan,
                                    const std::string &serial, const std::string &qmp,
                                    const std::string &vars)
{
    // The program's name must stay the first element, as qemu_build_rerun_argv inserts right
    // behind it. The commas in serial, qmp and vars must already be doubled by the caller, since
    // vars may carry further options behind the file name.
    std::vector<std::string> a = {plan.qemu, "-name", "tarnwick-record", "-machine", "pc"};
    if (plan.kvm)
        a.insert(a.end(), {"-accel", "kvm", "-cpu", "host"});
    else
        a.insert(a.end(), {"-accel", "tcg"});
    a.insert(a.end(), {"-m", std::to_string(opts.memory_mb), "-smp", std::to_string(opts.cpus)});
    // No window, no monitor, no network: the guest's only way out is its serial console.
    a.insert(a.end(), {"-display", "none", "-monitor", "none", "-parallel", "none", "-nic", "none",
                       "-no-reboot"});
    a.insert(a.end(), {"-chardev", serial, "-serial", "chardev:console"});
    // QMP tells of a panic (the pvpanic device's GUEST_PANICKED), a power-off or a reset, and takes
    // the screenshots. A panicking guest is paused, so its screen stays as the panic left it.
    a.insert(a.end(), {"-chardev", qmp, "-mon", "chardev=qmp,mode=control", "-device", "pvpanic",
                       "-action", opts.until == UNTIL_OFF ? "panic=none" : "panic=pause"});
    // Every file is opened with its protocol named (file.driver), so that no file name, however
    // it is spelt ("nbd:...", "http:..."), makes QEMU open anything but that file.
    if (opts.uefi) {
        // Unit 0 is the firmware code and read-only. Unit 1 is the variable store, which the guest
        // can write, so the caller decides whether those writes reach the file.
        a.insert(a.end(), {"-drive", "if=pflash,unit=0,readonly=on,driver=raw,file.driver=file,file.filename=" +
                                         drive_file(plan.firmware),
                           "-drive", "if=pflash,unit=1,driver=raw,file.driver=file,file.filename=" + vars});
    }
    std::string file = drive_file(opts.target);
    if (plan.target.kind == TARGET_ISO) {
        a.insert(a.end(), {"-drive", "if=ide,index=2,media=cdrom,readonly=on,driver=raw,file.driver=file,"
                                     "file.filename=" + file,
                           "-boot", "order=d"});
    } else {
        // A snapshot keeps every write of the guest in a temporary file: the disk stays as it was.
        std::string protocol = plan.target.kind == TARGET_BLOCK_DEVICE ? "host_device" : "file";
        // A block device needs the host_device protocol, as QEMU's file protocol is meant for
        // regular files.
        a.insert(a.end(), {"-drive", "if=ide,index=0,media=disk,snapshot=on,driver=raw,file.driver=" +
                                         protocol + ",file.filename=" + file,
                           "-boot", "order=c"});
    }
    a.insert(a.end(), {"-msg", "timestamp=on"});
    for (size_t i = 0; i < qemu_trace_event_count; i++)
        a.insert(a.end(), {"-trace", std::string("enable=") + qemu_trace_events[i]});
    // The user's own arguments go in last and unchanged, one element each, without any doubling of
    // commas.
    a.insert(a.end(), opts.qemu_args.begin(), opts.qemu_args.end());
    return a;
}

} // namespace

std::vector<std::string> qemu_build_argv(const record_options &opts, const qemu_plan &plan)
{
    // The descriptors are given by number, so this command line works only in a process that
    // inherits both sockets open under these numbers.
    return build_argv(opts, plan, "socket,id=console,fd=" + std::to_string(plan.serial_fd),
                      "socket,id=qmp,fd=" + std::to_string(plan.qmp_fd), drive_file(plan.ovmf_vars));
}

std::vector<std::string> qemu_build_rerun_argv(const record_options &opts, const qemu_plan &plan,
                                               const std::string &log_dir, const std::string &vars_source)
{
    // A rerun has no inherited sockets: the console goes to a file and QMP listens on a socket in
    // log_dir, with wait=off so that the guest starts without a client. snapshot=on keeps the
    // guest's writes out of vars_source, so it can be used again.
    std::vector<std::string> a =
        build_argv(opts, plan, "file,id=console,path=" + drive_file(log_dir + "/rerun-serial.log"),
                   "socket,id=qmp,path=" + drive_file(log_dir + "/rerun-qmp.sock") + ",server=on,wait=off",
                   drive_file(vars_source) + ",snapshot=on");
    // The path after -D is a whole argument and not part of an option list, so its commas stay
    // single.
    a.insert(a.begin() + 1, {"-D", log_dir + "/rerun-qemu.log"});
    return a;
}

// Gives the arguments as one line that can be pasted into a shell such as bash. Each word takes
// the simplest form that keeps it whole: bare, in single quotes, or as $'...'.
std::string qemu_cmdline_text(const std::vector<std::string> &argv)
{
    std::string line;
    for (size_t i = 0; i < argv.size(); i++) {
        const std::string &w = argv[i];
        if (i)
            line.push_back(' ');
        // An empty word must be quoted, or it would vanish from the line; it comes out as ''.
        bool plain = !w.empty();
        bool control = false;
        for (unsigned char c : w) {
            if (c < 0x20 || c == 0x7f)
                control = true;
            if (!(isalnum(c) != 0 || strchr("+-./:=@_,%", c)))
                plain = false;
        }
        if (plain) {
            line += w;
        } else if (!control) {
            line.push_back('\'');
            // Single quotes cannot hold a single quote, so it closes them, adds an escaped one and
            // opens them again: it's becomes 'it'\''s'.
            for (char c : w) {
                if (c == '\'')
                    line += "'\\''";
                else
                    line.push_back(c);
            }
            line.push_back('\'');
        } else {
            // $'...' keeps a control character such as a line end out of the one line.
            line += "$'";
            for (unsigned char c : w) {
                char buf[8];
                // Quote and backslash are special inside $'...' too. Two hex digits are always
                // written, so a following character is not read as part of the number: a line end
                // before "b" gives \x0ab, which the shell reads as \x0a and then b.
                if (c < 0x20 || c == 0x7f || c == '\'' || c == '\\') {
                    snprintf(buf, sizeof(buf), "\\x%02x", c);
                    line += buf;
                } else {
                    line.push_back(static_cast<char>(c));
                }
            }
            line.push_back('\'');
        }
    }
    return line;
}
