#pragma once
// The modes of the partresize subcommand and what they share about the tables at the disk's head.
#include <cstdint>
#include <sys/types.h>

#include "part_table.h"

// A disk is GPT when MBR entry 1 is the protective entry and sector 1 holds a GPT signature;
// anything else is handled as MBR.
int partresize_is_gpt(const tarn_gpt_image *img);
int partresize_mbr_entry_used(const tarn_mbr_entry *e);
int partresize_gpt_entry_used(const tarn_gpt_entry *e);

// A whole disk opened for "-c" and "-p": its size from sysfs, the descriptor and its first 17408
// bytes in a zeroed image (read_len tells how many were read, read_errno why fewer).
struct partresize_disk {
    uint64_t size;
    int fd;
    tarn_gpt_image *img;
    ssize_t read_len;
    int read_errno;
};
// Opened for reading and writing (O_RDWR), the disk is held as its only writer (cli_open_writer).
// 0 when the disk is open and its head read; else prints why and returns 1 with nothing held.
int partresize_open_disk(const char *device, int flags, partresize_disk *disk);
void partresize_close_disk(partresize_disk *disk);

// The answers of "-c". Its failure has a status of its own, and none is 0: a script that takes
// the shell's success for "there is room" cannot mistake a failed check for an answer.
enum { PARTRESIZE_ROOM = 1, PARTRESIZE_NO_ROOM = 2, PARTRESIZE_CHECK_FAILED = 3 };

int partresize_table_style(const char *device);                 // -t
int partresize_check_room(const char *device);                  // -c
int partresize_add_efi_part(const char *device, uint64_t sector); // -p
int partresize_secure_boot_off(const char *device, uint64_t sector); // -s
// Before -s writes: on a whole disk (sector not 0) partition 2 of the table starts at sector with
// the entry an install writes (a partition's own device, sector 0, is judged by its disk's table,
// found through sysfs), and the volume there carries Tarnwick's version in /grub/grub.cfg.
// 0, or 1 after printing why ("... is not a Tarnwick disk (...), nothing changed", or the FAT
// library's mount message when there is no volume). Only reads.
int partresize_check_tarnwick_efi(int fd, const char *device, uint64_t sector);
