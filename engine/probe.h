#pragma once
// Recognition of an installed Tarnwick layout on a disk, and the package's own version.
#include <cstddef>
#include <cstdint>

#include "disk.h"
#include "part_table.h"

// The disk side of the FAT library while a probe reads an EFI partition: the open disk (-1 when
// none) and the disk sector that the library sees as its sector 0.
extern int g_fatlib_media_fd;
extern uint64_t g_fatlib_media_offset;

// The package version once read (empty until then).
extern char LocalVersion[64];

// Last step of filling a disk record: clears the probe fields, looks for the Tarnwick layout in the
// MBR or GPT, reads version and secure-boot state from the EFI partition, keeps the head sectors and
// the reserve data, and logs the record. Only reads the disk.
void tarnwick_get_tarn_data(tarnwick_disk *disk);

// Read callback of the FAT library over g_fatlib_media_fd; 1 when all count sectors were read.
int fatlib_media_sector_read(uint32_t sector, uint8_t *buffer, uint32_t count);

// Reads a whole file into a new buffer (owned by the caller) with extra spare bytes at its end;
// returns 0, or 1 when the file cannot be opened, sized, allocated for or read whole.
int tarnwick_read_file_to_buf(const char *path, size_t extra, uint8_t **buf, size_t *len);

// Pieces of the probe. The EFI partition step mounts partition 2 (read only) at start2 and fills
// installed_ver, installed_secure_boot and installed_sb_known; it returns 1 when the partition is a
// Tarnwick EFI file system (its /grub/grub.cfg carries the version marker), else 0.
int tarnwick_probe_read_efi_part(tarnwick_disk *disk, int fd, uint64_t start2);
// Partition 2's table entry as Tarnwick writes it (style 0 MBR: type 0xEF; 1 GPT: basic data type,
// name RODAVEZ, no attribute but the one an install sets): the table library's check. 1 or 0 (logged).
int tarnwick_table_marks_ok(const tarn_gpt_image *img, int style);
// Marks only an install writes: sector 0's boot code equal to the package's template (apart from the
// disk identity, and byte 92 behind a GPT), or the stage-1 area starting with the package's stage-1
// image (decoded from the package). 1 or 0.
int tarnwick_boot_code_is_template(const uint8_t *sector0, int style);
int tarnwick_stage1_is_package(int fd, int style);
// 1 when the EFI partition from sector start2 begins with the mark of an update that is rewriting
// it (boot_write.h), else 0.
int tarnwick_efi_part_marked(int fd, uint64_t start2);
// The value of the first "TARNWICK_VERSION=" in a grub.cfg text (an opening double quote skipped,
// ending at a double quote or a line end), cut to 30 characters; 0 found, 1 no marker.
int tarnwick_parse_cfg_version(const char *text, char *out, size_t outlen);
