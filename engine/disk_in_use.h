#pragma once
// Whether anything of the running system uses a whole disk: the rules the engine's jobs apply
// before they write (the system disk, mounts matched by device number, devices standing on it, two
// loop devices over one file, an exclusive holder) and a loop device over the disk's own node,
// gathered for a caller that must refuse rather
// than unmount: tarncli, for the non-destructive install script.
#include <cstddef>

// 0 when the disk with that kernel name (/dev/<name>) may be written: it is not the system disk
// (it holds no /, /usr, /boot, /boot/efi, active swap or member of a mounted stacked device), no
// file system on it or on one of its partitions is mounted, no device stands on it or on one of
// its partitions (sysfs holders) and no loop device reads it or one of its partitions as its
// backing file, it is no loop device sharing its backing file with another, and no program holds
// it exclusively. Otherwise 1 and the first reason in why ("it holds /boot").
int tarnwick_disk_in_use_reason(const char *name, char *why, size_t len);

// A loop device whose backing file is the disk with these numbers or one of its partitions (losetup
// over /dev/sdb1): it reads and writes the disk behind every table, and no holder or mount of the
// disk shows it. 1 and its kernel name in name, else 0.
int tarnwick_loop_over_disk(unsigned major, unsigned minor, char *name, size_t len);
