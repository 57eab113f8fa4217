#pragma once
// The FAT library's view of a device: 512-byte sectors counted from a byte offset of an open
// descriptor. One device per run, so the descriptor and the offset are process-wide.
#include <cstdint>

extern int g_fat_media_fd;
extern uint64_t g_fat_media_offset;
// Transfers that failed since the descriptor was set. The library turns many of them into a
// silently shortened operation, so a command that changed the volume checks this count too.
extern unsigned g_fat_media_failures;
// 1: reads go past the page cache (tarnwick_read_uncached), for reading back what was written.
extern int g_fat_media_uncached;

// Sector callbacks for fl_attach_media: 1 when every byte moved, else 0. A write is flushed to the
// medium (fdatasync) before the callback returns, so the medium takes the writes in their order.
int cli_fat_media_read(uint32_t sector, uint8_t *buffer, uint32_t count);
int cli_fat_media_write(uint32_t sector, const uint8_t *buffer, uint32_t count);

// Mount report of the FAT library: tarncli prints it on standard output like its own messages.
void cli_fat_print(const char *fmt, ...);
