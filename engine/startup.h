#pragma once
// Start-up pieces shared by the installer window and tarnwick-install: finding the package
// directory and loading the first-sector template. Both run on the main thread before any other
// thread exists.
#include <cstddef>
#include <cstdint>

// First sector written to every installed disk: boot/boot.img's first 512 bytes with 16 fresh
// random bytes at offset 384 (the disk identity). All zero until loaded.
extern uint8_t g_mbr_template[512];

// Makes the package directory the current directory. When ./boot/boot.img is missing, looks for
// boot/boot.img in exe_dir and up to five directories above it (six at most, fewer when the root
// comes first) and changes into the first that has it, as an absolute path. Returns 0 when
// ./boot/boot.img exists afterwards, 1 otherwise.
int tarnwick_enter_package_dir(const char *exe_dir);
// The directory of the running executable (from /proc/self/exe); 0 on success.
int tarnwick_exe_dir(char *out, size_t outlen);

// Reads the first 512 bytes of path into g_mbr_template and puts 16 fresh random bytes at offset
// 384. When the file cannot be opened or is shorter than 512 bytes, logs
// "Failed to open file <path>" and leaves the template all zero; returns 1 then, else 0.
int tarnwick_load_mbr_template(const char *path);
