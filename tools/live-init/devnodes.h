#pragma once
// Device nodes of our own, made from the numbers sysfs gives, in a folder of this init: the
// names in /dev are not ours to rely on before the distribution's init has run.
#include <string>
#include <sys/types.h>

// Reads "major:minor" from a sysfs dev file; false when absent or malformed.
bool live_sysfs_devnum(const std::string &dev_file, dev_t *dev);

// Opens the block (or, with chr, character) device dev; -1 with *err on failure.
int live_open_devnum(dev_t dev, bool chr, int flags, std::string *err);
