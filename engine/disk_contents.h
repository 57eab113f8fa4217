#pragma once
// What is on a disk, for the confirmations before it is written: its partitions as the table the
// probe read says (kept in the record's head_sectors) and whether a file system of it is mounted.
#include <cstddef>

#include "disk.h"

// "MBR: 2 partitions (1: 7.4 GB, 2: 32 MB)", "GPT: 1 partition (1: 14.9 GB "Data")",
// "no partition table".
void tarnwick_describe_partitions(const tarnwick_disk *disk, char *out, size_t len);
// A byte count as "512 MB" below 1 GB, else "7.4 GB" (GiB and MiB, as the disk list counts).
void tarnwick_size_text(unsigned long long bytes, char *out, size_t len);
