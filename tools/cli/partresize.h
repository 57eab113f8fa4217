#pragma once
// The modes of the partresize subcommand and what they share about the tables at the disk's head.
#include <cstdint>
#include <sys/types.h>

#include "part_table.h"

// A disk is GPT when MBR entry 1 is the protective entry and its LBA 1 (in the disk's logical
// sectors) holds a GPT signature (tarn_table_read tells); anything else is handled as MBR.
int partresize_mbr_entry_used(const tarn_mbr_entry *e);
int partresize_gpt_entry_used(const tarn_gpt_entry *e);

struct tarn_table;

// A whole disk opened for "-c", "-p", "-g" and "-b": its size from sysfs, the descriptor, its table
// as the table library reads it (in the disk's logical sectors, with the valid GPT copy chosen) and
// its first 17408 bytes in a zeroed image (read_len tells how many were read, read_errno why fewer).
struct partresize_disk {
    uint64_t size;
    int fd;
    tarn_table *table;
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
int partresize_check_boot_area(const char *device);             // -g
int partresize_check_backup_in_use(const char *device);         // -b
// Before "-c" and "-p" reckon with the table: a disk of 512-byte sectors whose GPT (when it has
// one) is a valid primary of 128 entries of 128 bytes at LBA 2, and whose MBR (when it has none) is
// no protective MBR. 0, or 1 after printing "###[FAIL] ..." with the reason; nothing written.
int partresize_refuse_table(const char *device, const partresize_disk *disk);
// Before -s writes: on a whole disk (sector not 0) partition 2 of the table starts at sector with
// the entry an install writes (a partition's own device, sector 0, is judged by its disk's table,
// found through sysfs), and the volume there carries Tarnwick's version in /grub/grub.cfg.
// 0, or 1 after printing why ("... is not a Tarnwick disk (...), nothing changed", or the FAT
// library's mount message when there is no volume). Only reads.
int partresize_check_tarnwick_efi(int fd, const char *device, uint64_t sector);
