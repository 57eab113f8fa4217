#pragma once
// Files of a log directory that someone else may be able to write (a recorder facing the guest,
// another user): inputs are read only when they are regular files reached without a symbolic
// link, and reports replace the old ones only once they are complete.
#include <cstdio>

// Opens dir/name for reading. A missing file gives null silently; one that is a symbolic link,
// a FIFO, a device, a directory or that cannot be opened gives null with a note on standard error.
FILE *log_dir_open_input(const char *dir, const char *name);

// Writes dir/name through writer into a new temporary file beside it, then renames that over
// dir/name. False when the file could not be written in full or not be put in place; the old
// dir/name is then left as it was.
bool log_dir_write_file(const char *dir, const char *name, void (*writer)(FILE *, const void *),
                        const void *context);

// "dir/name" into out (size bytes); false when it does not fit, so that a cut path never names
// some other file in its place.
bool log_dir_path(char *out, size_t size, const char *dir, const char *name);
