// gpt subcommand: "-d" dumps the protective MBR, the primary GPT header with its two CRC checks
// and the used entries; any other option sets the attribute word of the EFI partition (partition 2)
// to bit 63 alone in the primary and the backup table.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "cli_commands.h"
#include "cli_disk.h"
#include "disk_io.h"
#include "part_table.h"
#include "tables.h"

namespace {

// Bytes of the head image from the primary header on: header sector and entry array.
const size_t HEAD_TABLE_BYTES = sizeof(tarn_gpt_image) - offsetof(tarn_gpt_image, Head);
const size_t ENTRY_ARRAY_BYTES = sizeof(tarn_gpt_image) - offsetof(tarn_gpt_image, Entries);

void print_guid(const char *label, const uint8_t g[16])
{
    unsigned first = static_cast<unsigned>(g[0]) | static_cast<unsigned>(g[1]) << 8 |
                     static_cast<unsigned>(g[2]) << 16 | static_cast<unsigned>(g[3]) << 24;
    unsigned second = static_cast<unsigned>(g[4]) | static_cast<unsigned>(g[5]) << 8;
    unsigned third = static_cast<unsigned>(g[6]) | static_cast<unsigned>(g[7]) << 8;
    printf("%s: %08x-%04x-%04x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x\n", label, first, second, third,
           g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

void dump_mbr_entries(const tarn_mbr_sector *mbr)
{
    for (int i = 0; i < 4; i++) {
        const tarn_mbr_entry e = mbr->PartTbl[i];
        uint16_t start_word = e.StartSectorCylinder;
        uint16_t end_word = e.EndSectorCylinder;
        printf("=========== Partition Table %d ============\n", i + 1);
        printf("PartTbl.Active = 0x%x\n", e.Active);
        printf("PartTbl.FsFlag = 0x%x\n", e.FsFlag);
        printf("PartTbl.StartSectorId = %u\n", e.StartSectorId);
        printf("PartTbl.SectorCount = %u\n", e.SectorCount);
        printf("PartTbl.StartHead = %u\n", e.StartHead);
        printf("PartTbl.StartSector = %u\n", tarn_chs_word_sector(start_word));
        printf("PartTbl.StartCylinder = %u\n", tarn_chs_word_cylinder(start_word));
        printf("PartTbl.EndHead = %u\n", e.EndHead);
        printf("PartTbl.EndSector = %u\n", tarn_chs_word_sector(end_word));
        printf("PartTbl.EndCylinder = %u\n", tarn_chs_word_cylinder(end_word));
    }
}

void dump_header(const tarn_gpt_header *h)
{
    // The signature is shown as a C string: a valid header ends it with the 0 byte of the version.
    char signature[sizeof(tarn_gpt_header) + 1];
    memcpy(signature, h, sizeof(tarn_gpt_header));
    signature[sizeof(tarn_gpt_header)] = '\0';
    const uint8_t *version = reinterpret_cast<const uint8_t *>(h) + offsetof(tarn_gpt_header, Version);
    printf("Signature:<%s>\n", signature);
    printf("Version:<%02x %02x %02x %02x>\n", version[0], version[1], version[2], version[3]);
    printf("Length:%u\n", h->Length);
    printf("Crc:0x%08x\n", h->Crc);
    printf("EfiStartLBA:%lu\n", static_cast<unsigned long>(h->EfiStartLBA));
    printf("EfiBackupLBA:%lu\n", static_cast<unsigned long>(h->EfiBackupLBA));
    printf("PartAreaStartLBA:%lu\n", static_cast<unsigned long>(h->PartAreaStartLBA));
    printf("PartAreaEndLBA:%lu\n", static_cast<unsigned long>(h->PartAreaEndLBA));
    print_guid("DiskGuid", h->DiskGuid);
    printf("PartTblStartLBA:%lu\n", static_cast<unsigned long>(h->PartTblStartLBA));
    printf("PartTblTotNum:%u\n", h->PartTblTotNum);
    printf("PartTblEntryLen:%u\n", h->PartTblEntryLen);
    printf("PartTblCrc:0x%08x\n", h->PartTblCrc);
}

// The CRC checks take their lengths from the disk. A length beyond the bytes held, a header shorter
// than the 92 bytes every GPT header has, or an empty entry array counts as failed: the CRC of no
// bytes is 0 and would let a sector of zeros pass as a valid table.
void check_crcs(const tarn_gpt_image *img)
{
    uint32_t stored = img->Head.Crc;
    if (tarn_gpt_header_crc_ok(&img->Head, HEAD_TABLE_BYTES))
        printf("Head CRC Check SUCCESS [%x] [%x]\n", stored, stored);
    else
        puts("Head CRC Check Failed");

    uint32_t stored_array = img->Head.PartTblCrc;
    if (tarn_gpt_entries_crc_ok(&img->Head, img->Entries, ENTRY_ARRAY_BYTES))
        printf("Part Table CRC Check SUCCESS [%x] [%x]\n", stored_array, stored_array);
    else
        puts("Part Table CRC Check Failed");
}

void dump_entries(const tarn_gpt_image *img)
{
    for (int i = 0; i < 128 && img->Entries[i].StartLBA != 0; i++) {
        const tarn_gpt_entry *e = &img->Entries[i];
        printf("=====Part %d=====\n", i);
        print_guid("PartType", e->PartType);
        print_guid("PartGuid", e->PartGuid);
        printf("StartLBA:%lu\n", static_cast<unsigned long>(e->StartLBA));
        printf("LastLBA:%lu\n", static_cast<unsigned long>(e->LastLBA));
        printf("Attr:0x%lx\n", static_cast<unsigned long>(e->Attr));
        printf("Name:");
        for (int u = 0; u < 36 && (e->Name[2 * u] != 0 || e->Name[2 * u + 1] != 0); u++)
            putchar(e->Name[2 * u]);
        printf("\n");
    }
}

int gpt_dump(tarn_gpt_image *img)
{
    dump_mbr_entries(&img->ProtectiveMbr);
    dump_header(&img->Head);
    check_crcs(img);
    dump_entries(img);
    return cli_finish_output();
}

// Sets partition 2's attributes in both tables of a Tarnwick disk. Before anything is written the
// table must be trustworthy: one intact copy whose layout lies on the disk with its backup in the
// last sector, and a backup that is not an intact table of another disk (the bytes at the end of
// a disk may be someone else's). A copy that is damaged (a power cut while it was written) is
// rebuilt from the intact one, as GPT prescribes, so a second run mends an interrupted one. Two
// intact copies of this disk that say different things (a tool that wrote only one of them) are
// made one again from the primary, the copy every reader uses while it is intact. The tables go
// out in the library's order: the backup, flushed and read back, then the primary.
int gpt_fix_efi_attr(int fd, const char *device, tarn_table *t)
{
    if (!t->style)
        return 0;
    const tarn_gpt_image *use = t->usable ? &t->table : &t->head;
    bool attr_wrong = use->Entries[1].Attr != TARN_GPT_PART2_ATTR;
    bool damaged = t->primary_problem != nullptr || !t->backup_alone_ok;
    const char *differ = !damaged && !t->backup_problem
                             ? tarn_gpt_copies_problem(&t->head.Head, t->head.Entries, &t->tail.Head, t->tail.Entries)
                             : nullptr;
    if (!tarn_gpt_name_starts_with(use->Entries[1].Name, "RODA") ||
        (!attr_wrong && !damaged && !t->backup_problem && !differ))
        return 0;

    if (!t->usable) {
        printf("No valid primary GPT on %s (%s), nothing written\n", device, t->primary_problem);
        return 1;
    }
    // Only a table in the shape Tarnwick writes is rewritten in that shape.
    char why[256];
    if (tarn_table_shape_problem(t, why, sizeof(why)) != 0) {
        printf("The GPT of %s is not changed: %s; nothing written\n", device, why);
        return 1;
    }
    uint64_t disk_sectors = tarn_fd_size(fd) / 512;
    const char *problem = disk_sectors < 67 ? "disk too small" : nullptr;
    if (problem == nullptr && use->Head.EfiBackupLBA != disk_sectors - 1)
        problem = "headers do not point at each other";
    if (problem == nullptr)
        problem = tarn_gpt_layout_problem(use, disk_sectors);
    if (problem == nullptr && t->backup_alone_ok && t->backup_problem)
        problem = t->backup_problem;
    if (problem != nullptr) {
        printf("No valid %s GPT on %s (%s), nothing written\n", t->from_backup ? "backup" : "primary", device, problem);
        return 1;
    }
    if (!t->backup_problem && !t->primary_problem && !attr_wrong && !differ)
        return 0;

    tarn_gpt_image *img = static_cast<tarn_gpt_image *>(malloc(sizeof(tarn_gpt_image)));
    if (img == nullptr)
        return 1;
    memcpy(img, use, sizeof(*img));
    img->Entries[1].Attr = TARN_GPT_PART2_ATTR;
    tarn_gpt_seal(img);
    tarn_gpt_tail *tail = nullptr;
    if (differ) {
        printf("Primary and backup GPT of %s differ (%s), rebuilding the backup from the primary\n", device, differ);
    } else if (!damaged) {
        // Both copies intact and equal: the backup keeps its own entries, with the attribute set.
        tail = &t->tail;
        tail->Entries[1].Attr = TARN_GPT_PART2_ATTR;
        tail->Head.PartTblCrc = tarn_crc32(tail->Entries, sizeof(tail->Entries));
        tarn_gpt_header_seal(&tail->Head);
    } else {
        printf("Rebuilding the damaged %s GPT of %s from the %s one\n", t->primary_problem ? "primary" : "backup",
               device, t->primary_problem ? "backup" : "primary");
    }
    int rc = tarn_table_write_gpt(fd, img, tail, 0, cli_table_log) == TARN_TABLE_DONE ? 0 : 1;
    free(img);
    return rc;
}

} // namespace

int tarngpt_main(int argc, char **argv)
{
    if (argc != 3) {
        printf("usage: tarncli gpt -f /dev/sdb\n");
        return 1;
    }
    const char *option = argv[1];
    const char *device = argv[2];
    int dump = strncmp(option, "-d", 2) == 0;
    int fd = dump ? open(device, O_RDWR | O_CLOEXEC) : cli_open_writer(device);
    if (fd < 0) {
        if (dump)
            printf("Failed to open %s\n", device);
        return 1;
    }
    tarn_table *t = static_cast<tarn_table *>(calloc(1, sizeof(tarn_table)));
    int rc = 1;
    if (t != nullptr) {
        tarn_table_read(fd, 0, t);
        rc = dump ? gpt_dump(&t->head) : gpt_fix_efi_attr(fd, device, t);
    }
    free(t);
    close(fd);
    return rc;
}
