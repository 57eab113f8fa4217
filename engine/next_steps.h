#pragma once
// What the user does after a job, in the same words in every front end: where the ISO files go,
// and the MokManager steps that let a machine with secure boot on trust the package's key.
#include <cstddef>

// The device name the kernel gives partition n of a disk: /dev/sdb1, /dev/nvme0n1p1, /dev/loop3p1.
void tarnwick_partition_path(const char *disk_path, int n, char *out, size_t len);

// The steps in MokManager, one per line, each ending in a line feed.
extern const char *const TARN_MOK_STEPS;
