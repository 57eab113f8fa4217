#pragma once
// One run of the FAT library over an untrusted image: mount, look-ups, reads, then creation,
// writes and removal on a private copy. Shared by the libFuzzer targets and the ctest suite.
#include <stddef.h>
#include <stdint.h>

// The image is the first `size` bytes of a medium of 64 MiB whose other bytes read as zeros;
// reads past 64 MiB fail. With `writes` 0 only the read-only mount is exercised.
void fat_fuzz_one(const uint8_t *data, size_t size, int writes);
