#pragma once
// Block devices that hold the ISO file's bytes, read-only: a loop device over one range of the
// data partition, or a device-mapper linear table over several ranges.
#include "exfat_locate.h"

#include <string>
#include <sys/types.h>
#include <vector>

// The loop device every live system is told to take as its medium; it is the first one, because
// this init runs before anything else could have taken it.
constexpr int kLiveMediumLoop = 0;

// The loop device a persistence file becomes for systems that take any block device as theirs.
constexpr int kLivePersistLoop = 1;

// Sets loop device kLiveMediumLoop to size bytes of backing_fd from offset, read-only.
bool live_map_loop(int backing_fd, unsigned long long offset, unsigned long long size,
                   std::string *err);
// The same for loop device number index; writable only when asked (backing_fd open read-write).
bool live_map_loop_at(int index, int backing_fd, unsigned long long offset, unsigned long long size,
                      bool writable, std::string *err);

// Creates the device-mapper device "tarnwick-iso": the ranges of device backing, in order, as
// one read-only device; *mapped gets its number. Ranges are in bytes, multiples of 512 except
// the last one's length, which is rounded up to whole sectors.
bool live_map_linear(dev_t backing, const std::vector<tarn_exfat::exfat_extent> &ranges,
                     dev_t *mapped, std::string *err);
// The same under another name, writable only when asked.
bool live_map_linear_named(const char *name, dev_t backing,
                           const std::vector<tarn_exfat::exfat_extent> &ranges, bool writable,
                           dev_t *mapped, std::string *err);
