#pragma once
// Start-up pieces shared by the installer window and tarnwick-install: finding the package
// directory, where its log and settings live, and loading the first-sector template. All run on
// the main thread before any other thread exists.
#include <cstddef>
#include <cstdint>
#include <cstdio>

// First sector written to every installed disk: boot/boot.img's first 512 bytes with 16 fresh
// random bytes at offset 384 (the disk identity). All zero until loaded.
extern uint8_t g_mbr_template[512];

enum {
    TARN_PACKAGE_OK = 0,
    TARN_PACKAGE_NOT_FOUND = 1,  // "Please run under the correct directory."
    TARN_PACKAGE_UNTRUSTED = 2,  // found, but others could change what root reads from it
};

// Where the package was found.
struct tarnwick_package_place {
    char dir[4096];   // absolute path, now the current directory
    int installed;    // the installed layout: the package beside the program's bin/ directory
};

// Makes the package directory the current directory. The package is looked for only where the
// program lies: first at the installed place relative to exe_dir (../lib/tarnwick beside bin/),
// then in exe_dir and up to five directories above it (six at most, fewer when the root comes
// first). The working directory does not count unless it is that package. A package whose
// directories or files (boot images, version, languages, worker script, tarncli) are writable by
// a user other than root, or are symbolic links leaving the package, is refused: *why then names
// the file. Returns one of the TARN_PACKAGE_ codes; place may be null.
int tarnwick_enter_package_dir(const char *exe_dir, tarnwick_package_place *place, char *why, size_t why_len);
// The refusal for a package at dir ("" when root alone can change what the programs read there),
// written to why; returns 0 when the package may be used.
int tarnwick_check_package_trust(const char *dir, char *why, size_t why_len);
// The directory of the running executable (from /proc/self/exe); 0 on success.
int tarnwick_exe_dir(char *out, size_t outlen);

// Default places of the log and the settings file: "./log.txt" and "./Tarnwick2Disk.ini" in a
// writable package directory; for the installed layout, or a package directory root cannot write,
// the system's places (TARNWICK_LOG_DIR and TARNWICK_CONF_DIR, taken relative to exe_dir for the
// installed layout so that an unpacked tree keeps its files inside itself).
void tarnwick_state_paths(const tarnwick_package_place *place, const char *exe_dir, char *log_path,
                          size_t log_len, char *ini_path, size_t ini_len);
// The system's places as compiled in, for --help texts.
const char *tarnwick_system_log_file(void);
const char *tarnwick_system_ini_file(void);
// Prepares the log (tarnwick_log_init) and g_ini_file: log_file and ini_file when given (not
// null), else the places of tarnwick_state_paths, whose directories are created when missing.
// Returns the size the log file had (0 when missing).
long long tarnwick_state_init(const tarnwick_package_place *place, const char *exe_dir, const char *log_file,
                              const char *ini_file);
// Whether the log and the settings file tarnwick_state_init set can be used: 0, or 1 with the
// reason in why. Front ends call it before anything is logged and stop with the reason.
int tarnwick_state_check(char *why, size_t why_len);
// A path given on the command line, taken from the caller's working directory: an absolute path
// as it is, a relative one joined to the current directory. Called before the package directory
// becomes the current one. 0, or 1 when the result does not fit out.
int tarnwick_path_from_cwd(const char *path, char *out, size_t out_len);
// The paragraph of the --help texts that says where the package, the log and the settings are.
void tarnwick_print_files_help(FILE *out);
// Creates the directory that holds path (and its parents) with mode 0755; 0 when it exists then.
int tarnwick_make_parent_dir(const char *path);

// Reads the first 512 bytes of path into g_mbr_template and puts 16 fresh random bytes at offset
// 384. When the file cannot be opened or is shorter than 512 bytes, logs
// "Failed to open file <path>" and leaves the template all zero; returns 1 then, else 0.
int tarnwick_load_mbr_template(const char *path);
