#pragma once
// Why a live system cannot be started from its ISO file, and what the user can do about it: every
// refusal at boot names a way on, in one table.
#include <string>
#include <vector>

enum class live_refusal {
  no_data_partition_named,   // the kernel command line lacks tarnwick.data=
  data_partition_missing,    // no volume with that serial appeared
  two_data_partitions,       // two disks carry a volume with that serial
  data_partition_damaged,    // the exFAT or NTFS volume cannot be read
  iso_unusable,              // the ISO file is missing, a folder, empty, not completely written
  too_many_pieces,           // the file lies in more pieces than the mapping takes
  no_device_mapper,          // pieces, and the kernel cannot join them
  pieces_not_joined,         // device-mapper refused the table
  no_loop_device,            // the ISO cannot be made a loop device
  no_init,                   // the ISO's initramfs has no /init
  persistence_unusable,      // the ISO's persistence file cannot be mapped
  init_error,                // this init itself stopped on an error
  count,
};

// What the user can do, one or two sentences; never empty.
std::string live_refusal_advice(live_refusal kind);

// The lines shown for a refusal: the reason, the advice, and what happens next (Enter restarts
// the machine, and so does the time-out).
std::vector<std::string> live_refusal_lines(const std::string &why, live_refusal kind, int timeout_s);
