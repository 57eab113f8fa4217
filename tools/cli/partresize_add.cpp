// partresize -p: inserts the 32 MiB EFI partition "RODAVEZ" as partition 2 at a given sector and
// lets partition 1 end right before it. The sector is checked against the table before anything
// is written: it lies behind the end of partition 1, which loses none of its sectors; the new
// partition and the new extent of partition 1 must not overlap any other partition and must lie on
// the disk (MBR) or in the usable area (GPT). Only a table Tarnwick can change in place is changed
// (512-byte sectors, a valid primary GPT of 128 entries at LBA 2, no protective MBR without its
// GPT), and only when nothing lies where the boot code goes in the first MiB.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "cli_disk.h"
#include "disk_io.h"
#include "partresize.h"
#include "tables.h"
#include "uuid.h"

namespace {

typedef unsigned long long ull;

// 65536 sectors of 512 bytes are 33554432 bytes, the 32 MiB of the new partition.
const uint64_t EFI_PART_SECTORS = 65536;

// Inclusive sector ranges.
bool ranges_overlap(uint64_t a_first, uint64_t a_last, uint64_t b_first, uint64_t b_last)
{
    // Sharing a single sector counts as an overlap, being adjacent does not: 2048-4095 and
    // 4096-8191 are apart, 2048-4096 and 4096-8191 are not.
    return a_first <= b_last && b_first <= a_last;
}

// Partition 1 keeps its start and ends at sector - 1; the new partition covers the 65536 sectors
// from sector on. Neither may touch partition number other (counted from 1) at first..last.
int refuse_overlap(uint64_t part1_start, uint64_t sector, int other, uint64_t first, uint64_t last)
{
    // Callers run refuse_before_part1 first, so sector is at least 1 and sector - 1 below cannot
    // wrap around.
    uint64_t efi_last = sector + EFI_PART_SECTORS - 1;
    if (ranges_overlap(sector, efi_last, first, last)) {
        printf("###[FAIL] Sectors %llu-%llu overlap partition %d (%llu-%llu)\n", static_cast<ull>(sector),
               static_cast<ull>(efi_last), other, static_cast<ull>(first), static_cast<ull>(last));
        return 1;
    }
    // This catches a partition lying wholly between partition 1 and the new one. With partition 1
    // at 2048, sector 1000000 and another partition at 500000-600000, the first test passes, but
    // 2048-999999 would swallow that partition.
    if (ranges_overlap(part1_start, sector - 1, first, last)) {
        printf("###[FAIL] Partition 1 ending at sector %llu would overlap partition %d (%llu-%llu)\n",
               static_cast<ull>(sector - 1), other, static_cast<ull>(first), static_cast<ull>(last));
        return 1;
    }
    return 0;
}

// Partition 1 keeps every sector it has: the new partition starts behind its end (end exclusive).
int refuse_inside_part1(uint64_t part1_start, uint64_t part1_end, uint64_t sector)
{
    if (sector <= part1_start) {
        printf("###[FAIL] Sector %llu is not behind the start of partition 1 (%llu)\n", static_cast<ull>(sector),
               static_cast<ull>(part1_start));
        return 1;
    }
    if (sector < part1_end) {
        printf("###[FAIL] Sector %llu lies inside partition 1 (sectors %llu to %llu): partition 1 would be cut short "
               "and lose its end; nothing written\n",
               static_cast<ull>(sector), static_cast<ull>(part1_start), static_cast<ull>(part1_end - 1));
        return 1;
    }
    return 0;
}

int add_gpt(int fd, const char *device, tarn_gpt_image *img, uint64_t disk_sectors, uint64_t sector)
{
    const char *problem = tarn_gpt_layout_problem(img, disk_sectors);
    if (problem != nullptr) {
        printf("###[FAIL] The primary GPT is not valid (%s), nothing written\n", problem);
        return 1;
    }
    tarn_gpt_entry *e = img->Entries;
    int free_index = 0;
    for (int i = 1; i < 128 && free_index == 0; i++)
        if (!partresize_gpt_entry_used(&e[i]))
            free_index = i;
    if (free_index == 0) {
        puts("###[FAIL] Can not find a free GPT partition table.");
        return 1;
    }
    if (!partresize_gpt_entry_used(&e[0])) {
        puts("###[FAIL] GPT Partition 1 is invalid");
        return 1;
    }
    uint64_t part1_start = e[0].StartLBA;
    if (refuse_inside_part1(part1_start, e[0].LastLBA + 1, sector))
        return 1;
    uint64_t efi_last = sector + EFI_PART_SECTORS - 1;
    if (sector < img->Head.PartAreaStartLBA || efi_last > img->Head.PartAreaEndLBA) {
        printf("###[FAIL] Sectors %llu-%llu are outside the usable area %llu-%llu\n", static_cast<ull>(sector),
               static_cast<ull>(efi_last), static_cast<ull>(img->Head.PartAreaStartLBA),
               static_cast<ull>(img->Head.PartAreaEndLBA));
        return 1;
    }
    for (int i = 1; i < 128; i++)
        if (partresize_gpt_entry_used(&e[i]) && refuse_overlap(part1_start, sector, i + 1, e[i].StartLBA, e[i].LastLBA))
            return 1;

    for (int i = free_index - 1; i >= 1; i--) {
        printf("Move GPT partition table %d --> %d\n", i + 1, i + 2);
        memcpy(&e[i + 1], &e[i], sizeof(tarn_gpt_entry));
    }
    tarn_gpt_entry *efi = &e[1];
    memset(efi, 0, sizeof(*efi));
    memcpy(efi->PartType, TARN_GPT_BASIC_DATA_GUID, sizeof(efi->PartType));
    tarnwick_gen_preudo_uuid(efi->PartGuid);
    efi->StartLBA = sector;
    efi->LastLBA = efi_last;
    efi->Attr = TARN_GPT_PART2_ATTR;
    tarnwick_fill_gpt_partname(efi->Name, TARN_PART2_NAME);
    e[0].LastLBA = sector - 1;
    tarn_gpt_seal(img);

    printf("pGPT->Head.EfiStartLBA=%llu\n", static_cast<ull>(img->Head.EfiStartLBA));
    printf("pGPT->Head.EfiBackupLBA=%llu\n", static_cast<ull>(img->Head.EfiBackupLBA));
    // Backup header and entries, flushed and read back, then the primary, flushed and read back.
    switch (tarn_table_write_gpt(fd, img, nullptr, 1, cli_table_log)) {
    case TARN_TABLE_DONE:
        break;
    case TARN_TABLE_BACKUP_HEADER:
        puts("GPT write backup head failed");
        return 1;
    case TARN_TABLE_BACKUP_ENTRIES:
        puts("GPT write backup partition table failed");
        return 1;
    case TARN_TABLE_PRIMARY:
        puts("GPT write MBR & Main partition table failed");
        return 1;
    default:
        printf("Failed to write the partition table of %s\n", device);
        return 1;
    }
    puts("GPT update partition table success.");
    return 0;
}

int add_mbr(int fd, const char *device, tarn_mbr_sector *mbr, uint64_t disk_sectors, uint64_t sector)
{
    tarn_mbr_entry *t = mbr->PartTbl;
    int free_slot = 0;
    for (int i = 1; i < 4 && free_slot == 0; i++)
        if (!partresize_mbr_entry_used(&t[i]))
            free_slot = i;
    if (free_slot == 0) {
        puts("###[FAIL] Can not find a free MBR partition table.");
        return 1;
    }
    if (!partresize_mbr_entry_used(&t[0])) {
        puts("###[FAIL] MBR Partition 1 is invalid");
        return 1;
    }
    uint64_t part1_start = t[0].StartSectorId;
    if (refuse_inside_part1(part1_start, part1_start + t[0].SectorCount, sector))
        return 1;
    uint64_t efi_end = sector + EFI_PART_SECTORS;
    if (efi_end > disk_sectors || efi_end > 0x100000000ULL) {
        printf("###[FAIL] Sectors %llu-%llu run past the end of the disk or of what an MBR can hold\n",
               static_cast<ull>(sector), static_cast<ull>(efi_end - 1));
        return 1;
    }
    for (int i = 1; i < 4; i++) {
        if (!partresize_mbr_entry_used(&t[i]))
            continue;
        uint64_t first = t[i].StartSectorId;
        if (refuse_overlap(part1_start, sector, i + 1, first, first + t[i].SectorCount - 1))
            return 1;
    }

    for (int i = free_slot - 1; i >= 1; i--) {
        printf("Move MBR partition table %d --> %d\n", i + 1, i + 2);
        t[i + 1] = t[i];
    }
    memset(&t[1], 0, sizeof(t[1]));

    tarn_table_fill_mbr_entry(&t[1], 0, TARN_MBR_TYPE_EFI, static_cast<uint32_t>(sector),
                              static_cast<uint32_t>(EFI_PART_SECTORS), tarn_table_mbr_heads(disk_sectors));
    // Partition 1 keeps its start and ends right before the new partition.
    t[0].Active = 0x80;
    t[0].SectorCount = static_cast<uint32_t>(sector - part1_start);

    switch (tarn_table_write_mbr(fd, mbr, cli_table_log)) {
    case TARN_TABLE_DONE:
        break;
    case TARN_TABLE_MBR:
        puts("MBR write MBR failed");
        return 1;
    default:
        printf("Failed to write the partition table of %s\n", device);
        return 1;
    }
    puts("MBR update partition table success.");
    return 0;
}

} // namespace

int partresize_add_efi_part(const char *device, uint64_t sector)
{
    partresize_disk disk;
    if (partresize_open_disk(device, O_RDWR, &disk) != 0)
        return 1;
    int rc = 1;
    char why[256];
    if (disk.read_len != static_cast<ssize_t>(sizeof(tarn_gpt_image)))
        printf("Failed to read partition table %d err:%d\n", static_cast<int>(disk.read_len), disk.read_errno);
    else if (partresize_refuse_table(device, &disk) != 0)
        rc = 1;
    // The non-destructive install writes the boot code in front of partition 1 next: a table that
    // leaves it no room is not changed into a Tarnwick disk that cannot get it.
    else if (tarn_table_stage1_problem(disk.table, why, sizeof(why)) != 0)
        printf("###[FAIL] %s cannot take the boot code in front of partition 1: %s; nothing written\n", device, why);
    else if (disk.table->style)
        rc = add_gpt(disk.fd, device, disk.img, disk.size / 512, sector);
    else
        rc = add_mbr(disk.fd, device, &disk.img->ProtectiveMbr, disk.size / 512, sector);
    partresize_close_disk(&disk);
    return rc;
}
