#pragma once
// Finds the Tarnwick data partition among the block devices the kernel knows: the one whose
// boot sector (exFAT or NTFS) carries the volume serial number GRUB read from it.
#include <string>
#include <sys/types.h>
#include <vector>

struct live_volume {
  std::string name;   // the kernel's name, for messages ("sda1")
  dev_t dev;
  int fd;             // open read-only
  unsigned long long bytes;
};

// Every device (whole disk or partition) holding that volume; loop, RAM, device-mapper, floppy
// and optical drives are not looked at.
struct live_data_id;
std::vector<live_volume> live_find_volumes(const live_data_id &id);
