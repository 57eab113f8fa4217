#pragma once
// Exact reads and writes at a byte offset of a descriptor (a block device or an image file).
// Short transfers and EINTR are retried; the result is the number of bytes actually moved,
// so callers can log the counts and decide for themselves what a short transfer means.
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Reads up to len bytes at offset; returns the count read (less than len at end of file or on error),
// or -1 when the very first read failed.
ssize_t tarn_pread_full(int fd, void *buf, size_t len, uint64_t offset);

// Writes len bytes at offset; returns the count written (less than len on error), or -1 when the
// very first write failed.
ssize_t tarn_pwrite_full(int fd, const void *buf, size_t len, uint64_t offset);

// Size in bytes of an open block device or regular file; 0 when it cannot be told.
uint64_t tarn_fd_size(int fd);

// Reads len bytes at offset past the page cache into buf (O_DIRECT through aligned chunks, or
// cached pages written back and dropped first where the descriptor cannot take O_DIRECT): what the
// medium holds, not what the cache kept of a write it dropped. The count read, or -1 when the
// first read failed. The descriptor keeps its flags afterwards.
long long tarnwick_read_uncached(int fd, void *buf, size_t len, uint64_t offset);
