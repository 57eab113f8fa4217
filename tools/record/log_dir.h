#pragma once
// The log directory of one recording and its env.txt.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// The files a recording and its analysis write into the log directory.
extern const char *const log_dir_files[];

// Prints the files of a recording and its analysis that are in the log directory: the reports,
// report.html first, then the recording's own files and the screenshots.
void log_dir_print_files(FILE *out, const std::string &dir);

// Refuses a log directory that exists and is not empty, unless force is set; a path that exists
// and is no directory is refused always. Writes nothing. 0 or -1 with the reason.
int log_dir_check(const std::string &dir, bool force, std::string *error);
// Creates the directory (and missing parents) and, with force, removes the files of an earlier
// recording (log_dir_files) so none of them is mistaken for part of this one.
int log_dir_create(const std::string &dir, bool force, std::string *error);

typedef std::vector<std::pair<std::string, std::string>> env_list;

// Writes "KEY: value" lines to dir/env.txt through a temporary file that replaces it, so the file
// is always whole. Control characters in values become "?" so every entry stays one line.
int env_write(const std::string &dir, const env_list &entries, std::string *error);
