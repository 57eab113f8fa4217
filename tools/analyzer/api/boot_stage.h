#pragma once
// The boot stages a console line is classed in, ordered: a higher code is a later stage, and
// error is above all others.
#include <cstdint>

enum boot_stage : uint32_t {
    STAGE_UNKNOWN = 0,
    STAGE_FIRMWARE = 1,
    STAGE_BOOTLOADER = 2,
    STAGE_KERNEL_INIT = 3,
    STAGE_HARDWARE_INIT = 4,
    STAGE_USERSPACE = 5,
    STAGE_LOGIN = 6,
    STAGE_SHELL = 7,      // a shell prompt after the kernel started: user space waits for commands
    STAGE_COMPLETE = 8,
    STAGE_ERROR = 9,
};
enum { STAGE_COUNT = 10 };
