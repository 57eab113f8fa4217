#pragma once
// Putting texts from disks and sysfs (model names, versions) on the user's screen and into JSON.
#include <cstdio>

// Writes text as a JSON string, quotes included, with quotes, backslashes and control characters
// escaped.
void inst_json_string(FILE *out, const char *text);
// Copies text for a terminal: control characters become '?'. out holds outlen bytes.
void inst_printable(char *out, size_t outlen, const char *text);
