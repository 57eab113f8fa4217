#pragma once
// Decides whether guests run under KVM here by booting a tiny guest under KVM: opening /dev/kvm
// is not enough, since on nested hosts a KVM guest may stall without a word.
#include <string>

struct kvm_probe_result {
    bool usable;
    std::string how;   // what was booted and what came of it, for env.txt
};

// Boots the host's kernel with a one-program initramfs (or, without a readable kernel in /boot, a
// boot sector that goes through long mode) under KVM, bounded by timeout_ms, and looks for its
// marker on the serial port.
kvm_probe_result kvm_probe_run(const std::string &qemu, int timeout_ms);
