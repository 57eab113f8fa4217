#pragma once
// QEMU's simple-trace log format (log version 4), as the analyzer reads it and the recorder writes
// it: the header words, the record types, the fixed part of an event record and the event names
// the analyzer knows by number. All integers in the file are little-endian.
#include <cstdint>

enum : uint64_t {
    SIMPLE_TRACE_HEADER_EVENT_ID = 0xFFFFFFFFFFFFFFFFull,
    SIMPLE_TRACE_MAGIC = 0xF2B177CB0AA429B4ull,
    SIMPLE_TRACE_LOG_VERSION = 4,   // what QEMU writes; readers ignore the version word
    SIMPLE_TRACE_RECORD_MAPPING = 0,
    SIMPLE_TRACE_RECORD_EVENT = 1,
};

enum : uint32_t {
    SIMPLE_TRACE_HEADER_BYTES = 24,
    // Event ID, time stamp, record length and process ID: the part of an event record that its
    // record length covers besides the argument bytes.
    SIMPLE_TRACE_EVENT_FIXED_BYTES = 24,
};

// The names a trace file without mapping records has, by event ID.
inline constexpr const char *simple_trace_known_names[] = {
    "serial_read", "serial_write", "ide_sector_read", "cd_read_sector", "cd_read_sector_sync",
    "blk_co_preadv", "virtio_blk_handle_read", "cpu_in", "cpu_out", "pci_cfg_read",
    "pci_cfg_write", "ide_ioport_read", "ide_ioport_write", "memory_region_ops_read",
    "memory_region_ops_write",
};
inline constexpr unsigned simple_trace_known_name_count =
    sizeof(simple_trace_known_names) / sizeof(simple_trace_known_names[0]);
