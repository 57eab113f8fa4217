#pragma once
// The table library's one way to speak: a formatted line to the caller's callback.
#include "tables.h"

void tarn_table_say(tarn_table_log log, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
