#pragma once
// Putting texts from disks and sysfs (model names, versions) on the user's screen and into JSON.
#include <cstdio>

// Writes text as a JSON string, quotes included: quotes, backslashes and C0/C1 control characters
// escaped, bytes that are no valid UTF-8 written as U+FFFD, so the output is always valid JSON.
void inst_json_string(FILE *out, const char *text);
// Copies text for a terminal: C0 and C1 control characters and bytes that are no valid UTF-8
// become '?'; a character is never cut. out holds outlen bytes.
void inst_printable(char *out, size_t outlen, const char *text);
