#pragma once
// The installer program's log file: one plain-text file, every entry appended with a local-time
// stamp, opened and closed per entry under g_log_mutex.
#include <pthread.h>

extern char g_log_file[4096];
extern pthread_mutex_t g_log_mutex;

// Ordinary log call; the message carries its own line end. The level neither filters nor shows.
void tarnwick_syslog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Like tarnwick_syslog, but the entry always ends with "\n".
void tarnwick_syslog_newline(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The FAT library's print hook; the message carries its own line end.
void tarnwick_syslog_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Start-up preparation of the log: initialises g_log_mutex, sets the path (cut to 4095 characters),
// deletes a file of 4 MiB or more. Returns the size the file had before (0 when missing).
long long tarnwick_log_init(const char *path);
// Whether entries can be appended to the log file set by tarnwick_log_init (the file is created
// when missing). 0 when they can; else 1 with the reason, in the user's words, in why.
int tarnwick_log_check(char *why, unsigned long why_len);
// Destroys g_log_mutex; nothing may be logged afterwards.
void tarnwick_log_exit(void);
