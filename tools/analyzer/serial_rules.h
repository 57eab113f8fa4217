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

// The report an error line opens: a panic's runs to its closing "---[ end Kernel panic" line, an
// oops's ("BUG:", "Oops:") to "---[ end trace". The error lines in it (its "Call Trace:", the
// closing line) belong to that one error; a panic in an oops's report is an error of its own.
enum serial_report { REPORT_NONE, REPORT_OOPS, REPORT_PANIC, REPORT_REPEAT };
struct serial_report_state {
    serial_report open;   // REPORT_NONE, REPORT_OOPS or REPORT_PANIC
    unsigned lines;       // classified lines in it so far
};
// A report without its closing line ends after this many classified lines.
enum { REPORT_MAX_LINES = 200 };
// Takes the next classified line (its stage, and its keywords, null for none): REPORT_REPEAT for
// an error line that belongs to the open report, REPORT_NONE otherwise.
serial_report serial_report_step(serial_report_state *state, boot_stage stage, const keyword_bits *found);
// The same for a whole line's text.
serial_report serial_report_step_text(serial_report_state *state, boot_stage stage, const char *text);
// Notes which init the kernel started and whether the root was switched, from a line's keywords.
void serial_rules_init(const keyword_bits &found, serial_init *init);

enum {
    PROMPT_PREFIX_MAX = 64,   // visible characters of a shell prompt before its "#" or "$"
    PROMPT_SCAN = 192,        // bytes after a line's last carriage return searched for the sign
};
// True when text[0, len) is a shell prompt as shells write it ("/ # ", "root@host:~# ", "$ "):
// a short text, "#" or "$", a blank and nothing more, or a kernel message that broke in after it.
bool serial_is_shell_prompt(const char *text, size_t len);
// True when the line ends with the prompt text (blanks at the end of either do not count).
bool serial_ends_with_prompt(const char *text, size_t len, const char *prompt);
// The stage of a line in its boot: shell for a prompt of one's own (own_prompt, null or "" for
// none) or a shell prompt once the kernel has started; otherwise the stage by its keywords.
boot_stage serial_stage_in_boot(boot_stage stage, const char *text, size_t len, bool kernel_started,
                                const char *own_prompt);

// A line telling what a boot failed on: the keyword, the failure domain and what it means
// ("could not find its root file system").
struct serial_cause {
    const char *key;
    const char *domain;
    const char *what;
};
// The cause a line tells, or null.
const serial_cause *serial_find_cause(const char *text);
// The failure domain a stored error line names: its cause's; for the kernel's panic when its init
// ended ("Attempted to kill init!"), the domain of that init; "kernel" for another panic of the
// kernel ("Kernel panic - not syncing: ..."); null for a line that names none.
const char *serial_failure_domain(const char *text, const serial_init &init);
// The domain of the init the kernel started: "initramfs" for the initramfs's /init, "userspace"
// for the system's init once the root was switched.
const char *serial_init_domain(const serial_init &init);
// For a line with the kernel's "Attempted to kill init! exitcode=0x00000100": what became of init,
// in plain words ("the initramfs's /init exited with status 1"), into out; false for another line.
bool serial_init_exit_words(const char *text, const serial_init &init, char *out, size_t size);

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
