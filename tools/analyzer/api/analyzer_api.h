#pragma once
// What programs besides boot-analyzer may call of the analyzer: the stage of one console line
// and the reports of a recorded boot's log directory. The readers behind them stay internal.
#include "boot_stage.h"

#include <cstdint>

// Stage of one console line (a NUL-terminated string), by the analyzer's own rules.
boot_stage analyzer_classify_line(const char *line);
// Name of a stage code ("unknown" for a code out of range).
const char *analyzer_stage_name(uint32_t code);
// Writes every report of the log directory; 0 when all were written, else -1.
int analyzer_write_reports(const char *log_dir);
