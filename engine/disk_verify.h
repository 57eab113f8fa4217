#pragma once
// Reading back what a job wrote, from the device itself and not from what the page cache kept of
// the writes, through the job's own descriptor: a disk that drops writes silently is caught, and a
// different disk that took the same name meanwhile is never read (or written) instead.
#include <cstddef>
#include <cstdint>

#include "disk_io.h"

// 0 when the len bytes at offset of the device equal expected; 1 otherwise, logged as
// "<what> read back differs at <offset>".
int tarnwick_verify_region(int fd, uint64_t offset, const void *expected, size_t len, const char *what);
