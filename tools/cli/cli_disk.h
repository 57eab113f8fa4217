#pragma once
// Disk helpers shared by the subcommands: the sector argument, the disk size as sysfs reports it,
// a checked write at a byte offset, and the flush to stable storage.
#include <cstddef>
#include <cstdint>

// Parses a sector number given in decimal. Only digits are accepted, and the sector's byte offset
// must fit in 64 bits. Returns 0 and stores the value, or 1 for anything else.
int cli_parse_sector(const char *text, uint64_t *sector);

// Size in bytes of a whole disk from /sys/block/<name>/size, where <name> is the device path
// without a leading "/dev/". Prints why and returns 0 when it cannot be read.
uint64_t cli_sysfs_disk_size(const char *device);

// Opens a disk or an image file for a command that changes it, as its only writer: a block device
// exclusively (refused while a file system on it or on one of its partitions is mounted, or while
// another program holds it so), an image file under an exclusive lock. Prints why and returns -1
// when it cannot be had.
int cli_open_writer(const char *device);

// The table library's messages: its failures are printed, its account is not.
void cli_table_log(int level, const char *text);

// fsync of the device; prints the failure and returns 1 when the data may not be on the medium.
int cli_flush(int fd, const char *device);

// A command whose answer is its output fails when standard output could not take all of it (a
// full disk or a closed pipe behind it): 0 when everything was written, else a message on
// standard error and 1.
int cli_finish_output(void);
