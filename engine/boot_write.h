#pragma once
// Writing a job's prepared boot images (its own copies, boot_buffers.h) to a disk and reading them
// back.
#include <cstddef>
#include <cstdint>

#include "boot_buffers.h"
#include "disk_changes.h"

// Prepares the decoded EFI image for the secure-boot flag (the edit when it is off), before the
// job writes anything; 0, or 1 when the image cannot be made so (logged).
int tarnwick_prepare_efipart(tarn_boot_images *images, int secure_boot);
// The end of that preparation when the edit already ran (edit_rc: tarnwick_edit_efi_image's
// result, ignored with secure boot): logged and failed alike; 0 when the image may be written.
int tarnwick_efipart_prepared(int secure_boot, int edit_rc);
// 0 when the decoded stage-1 image leaves the reserve area free behind the table of the style (0
// MBR, 1 GPT): the image would lose its tail under the reserve data; 1 otherwise (logged).
int tarnwick_stage1_fits(const tarn_boot_images *images, int style);
// Writes the prepared EFI image at byte offset of fd; 0 or 1.
int tarnwick_write_efipart(const tarn_boot_images *images, int fd, uint64_t offset, int secure_boot);
// The same into the region r (the EFI partition, begun with tarn_region_begin) from byte `from` of
// the image on (an update writes the first sector last), leaving out the pages edges shows holding
// the image's bytes already (edges null: none); r records what was written. 0 or 1.
int tarnwick_write_efipart_from(const tarn_boot_images *images, int fd, tarn_region_writes *r, int secure_boot,
                                size_t from, const tarn_disk_edges *edges);
// The sector an update puts in front of the EFI partition while it rewrites it: no file system
// mounts over it, so no version is read from a half-written partition, and the probe still knows
// the disk for a Tarnwick disk whose update was cut short.
void tarnwick_efi_mark_sector(uint8_t sector[512]);
int tarnwick_efi_is_marked(const uint8_t sector[512]);
// Writes the stage-1 image behind the table of the style (0 MBR, 1 GPT); 0 or 1. Behind a GPT the
// image's first sector is given the sector of its remainder first.
int tarnwick_write_legacy_grub(tarn_boot_images *images, int fd, int style);
// The same, leaving out the pages edges shows holding the new bytes already (edges null: none);
// r is begun here and records what was written.
int tarnwick_write_stage1_changes(tarn_boot_images *images, int fd, int style, tarn_region_writes *r,
                                  const tarn_disk_edges *edges);
// Read partition 2 and the stage-1 area back through the job's descriptor, past the page cache,
// and compare them with the images as written; 0 when equal, 1 otherwise (logged). devpath is
// used in messages only.
int tarnwick_check_part2_data(const tarn_boot_images *images, int fd, const char *devpath, uint64_t offset);
int tarnwick_check_stage1_data(const tarn_boot_images *images, int fd, int style);
// Only what the writes recorded in r wrote, read back the same way.
int tarnwick_check_part2_writes(const tarn_boot_images *images, int fd, const char *devpath,
                                const tarn_region_writes *r);
int tarnwick_check_stage1_writes(const tarn_boot_images *images, int fd, const tarn_region_writes *r);
