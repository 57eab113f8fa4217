#pragma once
// Finding the disk a command acts on: a kernel name or a /dev path from the command line, or a
// block device given with --device that the disk table leaves out (loop devices).

// 1 when name can be a kernel disk name: 1 to 31 characters of letters, digits and "_-.!:",
// not beginning with a dot. Everything else is refused before it goes into a request.
int inst_disk_name_valid(const char *name);
// Kernel name of the whole disk behind a block device path. Prints why not and returns 1 when the
// path is no block device, is a partition, or has no usable name.
int inst_device_name(const char *path, char out[32]);
// DISK of the command line: a kernel name as it is, a path resolved to its kernel name. Prints why
// not and returns 1.
int inst_disk_arg_name(const char *arg, char out[32]);
// Puts a record for the disk into the table unless it is there already; 0 on success.
int inst_add_device_disk(const char *name);
