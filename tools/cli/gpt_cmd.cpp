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

// An entry array larger than this is no table any tool writes (128 entries take 16 KiB).
const uint64_t MAX_ENTRY_ARRAY_BYTES = 1 << 20;
// Where a header whose entry geometry is no table's would have its entries: 128 of 128 bytes at LBA 2.
const uint64_t USUAL_ENTRIES_LBA = 2;
const uint32_t USUAL_ENTRY_COUNT = 128;

// The primary GPT as it lies on the disk, in the disk's logical sectors: the header sector at LBA 1
// and the entry array where the header puts it, of its entry size.
struct dump_table {
    uint32_t sector_bytes;
    uint8_t *header_sector; // sector_bytes bytes at LBA 1 (zero where the read fell short)
    tarn_gpt_header head;
    uint8_t *entries;       // entry_bytes x entry_count bytes at entries_lba (zero where short)
    size_t entries_held;
    uint32_t entry_bytes;
    uint64_t entries_lba;
};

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

// Reads the primary header and its entry array. An array whose geometry no table has (entries not
// a multiple of 128 bytes, larger than 1 MiB, not on the disk: a header of zeros or of something
// else) is read as 128 entries of 128 bytes at LBA 2, where it would be. 0, or 1 without memory.
int read_dump_table(int fd, uint32_t sector_bytes, dump_table *d)
{
    memset(d, 0, sizeof(*d));
    d->sector_bytes = sector_bytes;
    d->header_sector = static_cast<uint8_t *>(calloc(1, sector_bytes));
    if (d->header_sector == nullptr)
        return 1;
    (void)tarn_pread_full(fd, d->header_sector, sector_bytes, sector_bytes);
    memcpy(&d->head, d->header_sector, sizeof(d->head));

    const uint64_t disk_sectors = tarn_fd_size(fd) / sector_bytes;
    const uint32_t len = d->head.PartTblEntryLen;
    const uint64_t bytes = static_cast<uint64_t>(d->head.PartTblTotNum) * len;
    const uint64_t lba = d->head.PartTblStartLBA;
    const uint64_t sectors = (bytes + sector_bytes - 1) / sector_bytes;
    if (len >= sizeof(tarn_gpt_entry) && len % sizeof(tarn_gpt_entry) == 0 && bytes > 0 &&
        bytes <= MAX_ENTRY_ARRAY_BYTES && lba >= 2 && lba < disk_sectors && sectors <= disk_sectors - lba) {
        d->entry_bytes = len;
        d->entries_lba = lba;
        d->entries_held = static_cast<size_t>(bytes);
    } else {
        d->entry_bytes = sizeof(tarn_gpt_entry);
        d->entries_lba = USUAL_ENTRIES_LBA;
        d->entries_held = USUAL_ENTRY_COUNT * sizeof(tarn_gpt_entry);
    }
    d->entries = static_cast<uint8_t *>(calloc(1, d->entries_held));
    if (d->entries == nullptr)
        return 1;
    (void)tarn_pread_full(fd, d->entries, d->entries_held, d->entries_lba * sector_bytes);
    return 0;
}

void free_dump_table(dump_table *d)
{
    free(d->header_sector);
    free(d->entries);
}

// The CRC checks take their lengths from the disk. A header longer than its sector, shorter than
// the 92 bytes every GPT header has, or an entry array other than the one read counts as failed:
// the CRC of no bytes is 0 and would let a sector of zeros pass as a valid table.
void check_crcs(const dump_table *d)
{
    uint32_t stored = d->head.Crc;
    uint32_t length = d->head.Length;
    bool head_ok = false;
    if (length >= 92 && length <= d->sector_bytes) {
        const size_t at = offsetof(tarn_gpt_header, Crc);
        static const uint8_t zero_crc[sizeof(stored)] = {0};
        uint32_t crc = tarn_crc32_continue(0, d->header_sector, at);
        crc = tarn_crc32_continue(crc, zero_crc, sizeof(zero_crc));
        crc = tarn_crc32_continue(crc, d->header_sector + at + sizeof(zero_crc), length - at - sizeof(zero_crc));
        head_ok = crc == stored;
    }
    if (head_ok)
        printf("Head CRC Check SUCCESS [%x] [%x]\n", stored, stored);
    else
        puts("Head CRC Check Failed");

    uint32_t stored_array = d->head.PartTblCrc;
    if (tarn_gpt_entries_crc_ok(&d->head, d->entries, d->entries_held))
        printf("Part Table CRC Check SUCCESS [%x] [%x]\n", stored_array, stored_array);
    else
        puts("Part Table CRC Check Failed");
}

void dump_entries(const dump_table *d)
{
    size_t held = d->entries_held / d->entry_bytes;
    for (size_t i = 0; i < 128 && i < held; i++) {
        tarn_gpt_entry e;
        memcpy(&e, d->entries + i * d->entry_bytes, sizeof(e));
        if (e.StartLBA == 0)
            break;
        printf("=====Part %d=====\n", static_cast<int>(i));
        print_guid("PartType", e.PartType);
        print_guid("PartGuid", e.PartGuid);
        printf("StartLBA:%lu\n", static_cast<unsigned long>(e.StartLBA));
        printf("LastLBA:%lu\n", static_cast<unsigned long>(e.LastLBA));
        printf("Attr:0x%lx\n", static_cast<unsigned long>(e.Attr));
        printf("Name:");
        for (int u = 0; u < 36 && (e.Name[2 * u] != 0 || e.Name[2 * u + 1] != 0); u++)
            putchar(e.Name[2 * u]);
        printf("\n");
    }
}

// The protective MBR in the first 512 bytes, then the primary GPT where it lies on this disk: its
// header in LBA 1 and its entries at the header's array, in the disk's logical sectors (4096 bytes
// on a 4K-native disk).
int gpt_dump(int fd, const tarn_table *t)
{
    dump_table d;
    int rc = read_dump_table(fd, t->sector_bytes, &d);
    if (rc == 0) {
        dump_mbr_entries(&t->head.ProtectiveMbr);
        dump_header(&d.head);
        check_crcs(&d);
        dump_entries(&d);
        rc = cli_finish_output();
    }
    free_dump_table(&d);
    return rc;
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
        rc = dump ? gpt_dump(fd, t) : gpt_fix_efi_attr(fd, device, t);
    }
    free(t);
    close(fd);
    return rc;
}
