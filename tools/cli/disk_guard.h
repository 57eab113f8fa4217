#pragma once
// The commands that let the non-destructive install script ask the engine's rules before it
// writes: is the disk still the one it asked about (identity), does anything use it (unused), does
// partition 1's file system stay inside its table entry (fsfit).

// The kernel name of a whole-disk path "/dev/NAME" (or a bare NAME), or null when device is no
// such path.
const char *disk_guard_kernel_name(const char *device);
