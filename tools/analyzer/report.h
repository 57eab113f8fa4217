#pragma once
// Reads a recorded boot's log directory, derives the boot verdict and writes the three reports.
#include "serial_parser.h"
#include "trace_parser.h"

#include <cstdio>

enum {
    ENV_MAX_ENTRIES = 64,
    ENV_KEY_SIZE = 128,
    ENV_VALUE_SIZE = 512,
    REPORT_PATH_SIZE = 4096,     // "dir/file" of an input or a report, with its terminator
    REPORT_CMDLINE_SIZE = 4096,  // first line of qemu.cmdline, with its terminator
};

struct env_entry {
    char key[ENV_KEY_SIZE];
    char value[ENV_VALUE_SIZE];
};

struct boot_analysis {
    const char *boot_result;
    const char *failure_domain;
    int reached_login;
    int kernel_panic_count;
    int drm_seen;
    char drivers[256];
    char resolution[64];
};

// 0 when report.json, report.txt and analysis.meta were all written into log_dir, else -1.
int report_generate(const char *log_dir);

// Reads env.txt-style "key: value" lines into at most ENV_MAX_ENTRIES entries; returns the count.
int report_read_env(FILE *file, env_entry *entries);
// Fills the verdict from the console summary (null or has_serial false: no console).
void report_derive_analysis(const serial_summary *serial, bool has_serial, boot_analysis *out);

// Writes text as a JSON string literal. Bytes that are not part of valid UTF-8 are written as
// \u00XX escapes, so the literal is valid JSON whatever the text holds.
void json_escape(FILE *stream, const char *text);
