#pragma once
// Everything QEMU needs before it starts: the program, its version, the firmware, what kind of
// target is booted, and the command line itself.
#include "record_options.h"

#include <string>
#include <vector>

enum target_kind { TARGET_ISO, TARGET_DISK_IMAGE, TARGET_BLOCK_DEVICE };

struct qemu_target {
    target_kind kind;
};

struct qemu_plan {
    std::string qemu;          // full path of the program
    std::string version;       // first line of "qemu --version"
    bool kvm;
    qemu_target target;
    std::string firmware;      // SeaBIOS image or OVMF code image (for env.txt)
    std::string ovmf_vars;     // the recording's own copy of the OVMF variable store
    int serial_fd;             // descriptor number of the serial console's socket in QEMU
    int qmp_fd;                // descriptor number of the QMP socket in QEMU
};

// Looks name up in PATH (or takes it as a path when it holds "/"); 0 and the full path, or -1.
int qemu_find_program(const std::string &name, std::string *path, std::string *error);
// The first line of "QEMU --version"; -1 when QEMU does not answer.
int qemu_read_version(const std::string &qemu, std::string *version, std::string *error);
// SeaBIOS's image (bios-256k.bin) in one of the directories QEMU searches ("-L help").
int qemu_find_seabios(const std::string &qemu, std::string *path, std::string *error);
// OVMF's code and variable images in dir (the 4 MiB pair first, then the 2 MiB pair).
int qemu_find_ovmf(const std::string &dir, std::string *code, std::string *vars, std::string *error);
// Reads the start of the target: an ISO 9660 file is booted as a CD-ROM, any other file or a
// block device as a raw disk. -1 when it cannot be read, is neither a file nor a block device, or
// is a qcow2 image.
int qemu_inspect_target(const std::string &path, qemu_target *target, std::string *error);

// The trace events recorded: serial port, disk and I/O port events.
extern const char *const qemu_trace_events[];
extern const size_t qemu_trace_event_count;

std::vector<std::string> qemu_build_argv(const record_options &opts, const qemu_plan &plan);
// The same command line as a person can run it again by hand: the serial console into the file
// rerun-serial.log and QMP on the socket rerun-qmp.sock of the log directory, QEMU's messages and
// trace lines into rerun-qemu.log, OVMF's variables from their source through a snapshot.
std::vector<std::string> qemu_build_rerun_argv(const record_options &opts, const qemu_plan &plan,
                                               const std::string &log_dir, const std::string &vars_source);
// The command line as one line of shell words (quoted where needed), for qemu.cmdline.
std::string qemu_cmdline_text(const std::vector<std::string> &argv);
