#pragma once
// The installer's settings: language, partition style preset, show-all-disks flag, kept in a small
// INI-style file.
#include <cstddef>
#include <cstdint>

extern char g_cur_language[128];   // display name of the interface language, UTF-8
extern uint32_t g_cur_part_style;  // 0 MBR, 1 GPT
extern int g_cur_show_all;         // non-zero: list every disk, not only USB disks
extern char g_ini_file[4096];

// Reads the settings file into the three variables; a missing file leaves them as they are.
void tarnwick_load_cfg(void);
// Whether the settings file can be read and replaced: a missing file needs an existing folder, an
// existing one must be a regular file root can read. 0 when usable; else 1 with the reason in why.
int tarnwick_settings_check(char *why, size_t why_len);
// Writes the three variables to the settings file.
void tarnwick_http_save_cfg(void);
