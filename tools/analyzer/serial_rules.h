#pragma once
// The keyword rules of the console classifier and the graphics findings, as one keyword table:
// a line (or a long line piece by piece) is scanned once, and every rule is decided from the set
// of keywords found in it.
#include "keyword_scan.h"
#include "serial_parser.h"

// The table holding every keyword of the stage rules and of the graphics findings.
const keyword_table *serial_rules_table();
// Stage of a line from the keywords found in it.
boot_stage serial_rules_stage(const keyword_bits &found);
// True for the line that closes a panic report ("---[ end Kernel panic - not syncing: ..."): it
// repeats the panic, so it is no error line of its own in the stored list.
bool serial_rules_repeats_panic(const keyword_bits &found);
// The same test on a whole line.
bool serial_text_repeats_panic(const char *text);

// A line telling what a boot failed on: the keyword, the failure domain and what it means
// ("could not find its root file system").
struct serial_cause {
    const char *key;
    const char *domain;
    const char *what;
};
// The cause a line tells, or null.
const serial_cause *serial_find_cause(const char *text);
// The failure domain a stored error line names: its cause's, "kernel" for the kernel's own panic
// line ("Kernel panic - not syncing: ..."), or null for a line that names none.
const char *serial_failure_domain(const char *text);

// Marks the DRM layer as seen and appends newly found driver names, from the keywords of a line.
void serial_rules_graphics(const keyword_bits &found, serial_graphics *graphics);

// First WIDTHxHEIGHT in text[0, len): 3 or 4 digits, "x" or "X", 3 or 4 digits, neither run part
// of a longer run of digits. Writes "WIDTHxHEIGHT" into out (at least 10 bytes) and returns true.
bool serial_find_resolution(const char *text, size_t len, char *out);

// The same search fed piece by piece, for a line too long to be held whole.
struct resolution_scan {
    int phase;        // 0: in or before the width digits; 1: in the height digits after the "x"
    int run;          // digits of the current run, counted up to 5
    char width[4];
    int width_len;
    char height[4];
};
void resolution_scan_start(resolution_scan *scan);
// Feeds the next bytes of the line; true (and out filled) once a resolution has ended in them.
bool resolution_scan_feed(resolution_scan *scan, const char *bytes, size_t len, char *out);
// End of the line; true (and out filled) when the line ended right after a resolution.
bool resolution_scan_end(resolution_scan *scan, char *out);
