#pragma once
// The command line of tarnwick-record.
#include <cstdio>
#include <string>
#include <vector>

enum record_until { UNTIL_LOGIN, UNTIL_PANIC, UNTIL_OFF, UNTIL_PROMPT };
enum record_kvm_choice { KVM_PROBE, KVM_ON, KVM_OFF };

struct record_options {
    std::string target;
    std::string log_dir;
    std::string iso_path;              // --iso: the boot menu entry to choose, "" for none
    std::string qemu = "qemu-system-x86_64";
    std::string firmware_dir = "/usr/share/OVMF";
    unsigned timeout_s = 300;
    unsigned memory_mb = 2048;
    unsigned cpus = 2;
    bool uefi = false;
    bool bios = false;                 // --bios: with --all-isos, BIOS only
    bool all_isos = false;             // --all-isos: record every ISO of a Tarnwick disk's menu
    bool list_menu = false;            // internal: walk the menu and list its entries
    int iso_index = -1;                // internal: choose the menu's entry at this place (0 the
    std::string iso_title;             // first), which must show this title
    bool force = false;
    bool quiet = false;                // no status line
    record_kvm_choice kvm = KVM_PROBE;
    record_until until = UNTIL_LOGIN;
    std::string until_prompt;          // --until PROMPT: the text a console line ends with
    std::vector<std::string> qemu_args; // after "--", appended to QEMU's command line
    std::string convert_log;           // --convert-trace QEMU_LOG TRACE_BIN
    std::string convert_out;
    bool help = false;
};

// 0 when the arguments are valid; -1 with the reason in *error.
int record_parse_args(int argc, char **argv, record_options *opts, std::string *error);
void record_usage(FILE *stream, const char *prog);
