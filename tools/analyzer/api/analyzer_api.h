#pragma once
// What programs besides boot-analyzer may call of the analyzer: the stage of one console line
// and the reports of a recorded boot's log directory. The readers behind them stay internal.
#include "boot_stage.h"

#include <cstddef>
#include <cstdint>

// Stage of one console line (a NUL-terminated string), by the analyzer's own rules.
boot_stage analyzer_classify_line(const char *line);
// The same in its boot: shell for a shell prompt ("/ # ", "root@host:~# ", "$ ") once the kernel
// has started (kernel_started: a line of the kernel's stage or a later one came before), and for
// a line ending in own_prompt (null or "": none).
boot_stage analyzer_line_stage(const char *line, bool kernel_started, const char *own_prompt);
// True when line[0, len) ends with the prompt text (blanks at the end of either do not count).
bool analyzer_ends_with_prompt(const char *line, size_t len, const char *prompt);
// Name of a stage code ("unknown" for a code out of range).
const char *analyzer_stage_name(uint32_t code);
// Writes every report of the log directory; 0 when all were written, else -1.
int analyzer_write_reports(const char *log_dir);
