// Reading a disk's table, in the disk's own logical sectors. A valid primary GPT is the table,
// whatever the size and place of its entry array; the backup stands in only for a primary that is
// not valid, and only when it names LBA 1 as its other copy, as UEFI prescribes.
// A backup that merely survived at the end of the disk (another tool wrote its own table over the
// head) is never taken over a valid primary.
#include <cstdlib>
#include <cstring>

#include "disk_io.h"
#include "tables.h"

namespace {

// An entry array larger than this is no table any tool writes (128 entries take 16 KiB).
const uint64_t kMaxEntryArrayBytes = 1 << 20;
// Entries that start in the first MiB (in 512-byte sectors) lie where the boot code goes.
const uint64_t kBootAreaSectors = 2048;

// The header sector at lba: nullptr when it is an intact header of its own LBA (signature, length,
// CRC over its Length bytes); its first 512 bytes go to head either way.
const char *read_header(int fd, uint32_t sector_bytes, uint64_t lba, uint8_t *sector, tarn_gpt_header *head)
{
    memset(head, 0, sizeof(*head));
    if (tarn_pread_full(fd, sector, sector_bytes, lba * sector_bytes) != static_cast<ssize_t>(sector_bytes))
        return "header cannot be read";
    memcpy(head, sector, sizeof(*head));
    if (memcmp(head->Signature, "EFI PART", 8) != 0)
        return "no EFI PART signature";
    // Shorter than the 92 bytes every GPT header has would let a sector of zeros pass: the CRC of no
    // bytes is 0.
    if (head->Length < 92 || head->Length > sector_bytes)
        return "bad header length";
    const size_t at = offsetof(tarn_gpt_header, Crc);
    static const uint8_t zero_crc[4] = {0};
    uint32_t crc = tarn_crc32_continue(0, sector, at);
    crc = tarn_crc32_continue(crc, zero_crc, sizeof(zero_crc));
    crc = tarn_crc32_continue(crc, sector + at + sizeof(zero_crc), head->Length - at - sizeof(zero_crc));
    if (crc != head->Crc)
        return "header CRC mismatch";
    if (head->EfiStartLBA != lba)
        return "header is not at its own LBA";
    return nullptr;
}

struct array_facts {
    uint32_t used;
    tarn_table_part front;
};

// The entry array a header at own_lba names: nullptr when it lies on the disk clear of the two
// headers' sectors and its CRC matches. The first 128 bytes of its first 128 entries go to out.
const char *read_entries(int fd, uint32_t sector_bytes, uint64_t disk_sectors, uint64_t own_lba,
                         const tarn_gpt_header *h, tarn_gpt_entry out[128], array_facts *facts)
{
    memset(out, 0, 128 * sizeof(tarn_gpt_entry));
    memset(facts, 0, sizeof(*facts));
    uint32_t len = h->PartTblEntryLen;
    uint32_t count = h->PartTblTotNum;
    if (len < sizeof(tarn_gpt_entry) || len % sizeof(tarn_gpt_entry) != 0)
        return "entry size is not a multiple of 128 bytes";
    if (count == 0)
        return "the header names no entries";
    uint64_t bytes = static_cast<uint64_t>(count) * len;
    if (bytes > kMaxEntryArrayBytes)
        return "entry array is larger than 1 MiB";
    uint64_t sectors = (bytes + sector_bytes - 1) / sector_bytes;
    uint64_t lba = h->PartTblStartLBA;
    if (lba < 2 || lba >= disk_sectors || sectors > disk_sectors - lba)
        return "entry array is not on the disk";
    if (own_lba >= lba && own_lba - lba < sectors)
        return "entry array overlaps its header";
    uint8_t *array = static_cast<uint8_t *>(malloc(static_cast<size_t>(bytes)));
    if (array == nullptr)
        return "no memory for the entry array";
    const char *problem = nullptr;
    if (tarn_pread_full(fd, array, static_cast<size_t>(bytes), lba * sector_bytes) != static_cast<ssize_t>(bytes)) {
        problem = "entry array cannot be read";
    } else if (tarn_crc32(array, static_cast<size_t>(bytes)) != h->PartTblCrc) {
        problem = "entry array CRC mismatch";
    } else {
        static const uint8_t unused[16] = {0};
        for (uint32_t i = 0; i < count; i++) {
            tarn_gpt_entry e;
            memcpy(&e, array + static_cast<size_t>(i) * len, sizeof(e));
            if (i < 128)
                out[i] = e;
            if (memcmp(e.PartType, unused, sizeof(unused)) == 0 && memcmp(e.PartGuid, unused, sizeof(unused)) == 0)
                continue;
            facts->used++;
            if (facts->front.number == 0 && e.StartLBA < kBootAreaSectors)
                facts->front = tarn_table_part{i + 1, e.StartLBA, e.LastLBA};
        }
    }
    free(array);
    return problem;
}

void take_geometry(tarn_table *t, const tarn_gpt_header *h, const array_facts &facts, uint64_t usual_lba)
{
    t->entry_count = h->PartTblTotNum;
    t->entry_bytes = h->PartTblEntryLen;
    t->entries_lba = h->PartTblStartLBA;
    t->used_entries = facts.used;
    t->front = facts.front;
    t->standard = t->sector_bytes == 512 && t->entry_count == 128 && t->entry_bytes == sizeof(tarn_gpt_entry) &&
                  t->entries_lba == usual_lba;
}

} // namespace

void tarn_gpt_primary_from_backup(const tarn_gpt_header *backup, const tarn_gpt_entry entries[128],
                                  const tarn_mbr_sector *mbr, tarn_gpt_image *img)
{
    memcpy(&img->ProtectiveMbr, mbr, sizeof(img->ProtectiveMbr));
    memcpy(&img->Head, backup, sizeof(img->Head));
    // EfiStartLBA names a header's own place, so the backup's value becomes the rebuilt primary's
    // pointer to its backup.
    img->Head.EfiBackupLBA = backup->EfiStartLBA;
    img->Head.EfiStartLBA = 1;
    img->Head.PartTblStartLBA = 2;
    memcpy(img->Entries, entries, sizeof(img->Entries));
    // Sealing comes last because the header CRC covers the three places changed above.
    tarn_gpt_header_seal(&img->Head);
}

int tarn_table_read(int fd, uint64_t disk_bytes, tarn_table *t)
{
    memset(t, 0, sizeof(*t));
    t->sector_bytes = tarn_table_sector_bytes(fd);
    if (disk_bytes == 0)
        disk_bytes = tarn_fd_size(fd);
    ssize_t n = tarn_pread_full(fd, &t->head, sizeof(t->head), 0);
    t->head_len = n > 0 ? static_cast<size_t>(n) : 0;
    if (t->head_len != sizeof(t->head)) {
        memset(reinterpret_cast<uint8_t *>(&t->head) + t->head_len, 0, sizeof(t->head) - t->head_len);
        return 1;
    }
    if (t->head.ProtectiveMbr.PartTbl[0].FsFlag != TARN_MBR_TYPE_PROTECTIVE)
        return 0;

    const uint32_t ss = t->sector_bytes;
    const uint64_t disk_sectors = disk_bytes / ss;
    uint8_t *sector = static_cast<uint8_t *>(malloc(ss));
    if (sector == nullptr)
        return 1;
    // The signature in LBA 1 makes the disk a GPT disk; the rest decides whether it is valid.
    tarn_gpt_header *primary = &t->table.Head;
    const char *primary_header = read_header(fd, ss, 1, sector, primary);
    if (memcmp(primary->Signature, "EFI PART", 8) != 0) {
        free(sector);
        memset(primary, 0, sizeof(*primary));
        return 0;
    }
    t->style = 1;
    memcpy(&t->table.ProtectiveMbr, &t->head.ProtectiveMbr, sizeof(t->table.ProtectiveMbr));
    array_facts primary_facts = {};
    t->primary_problem = primary_header;
    if (t->primary_problem == nullptr)
        t->primary_problem = read_entries(fd, ss, disk_sectors, 1, primary, t->table.Entries, &primary_facts);

    // An intact primary header says where its backup is; otherwise it is in the last sector.
    uint64_t backup_lba = disk_sectors > 0 ? disk_sectors - 1 : 0;
    if (primary_header == nullptr && primary->EfiBackupLBA > 1 && primary->EfiBackupLBA < disk_sectors)
        backup_lba = primary->EfiBackupLBA;
    t->backup_lba = backup_lba;
    array_facts backup_facts = {};
    if (backup_lba < 2) {
        t->backup_problem = "disk too small for a backup table";
    } else {
        t->backup_problem = read_header(fd, ss, backup_lba, sector, &t->tail.Head);
        if (t->backup_problem == nullptr)
            t->backup_problem = read_entries(fd, ss, disk_sectors, backup_lba, &t->tail.Head, t->tail.Entries,
                                             &backup_facts);
        t->backup_alone_ok = t->backup_problem == nullptr;
        if (t->backup_alone_ok && t->primary_problem == nullptr)
            t->backup_problem = tarn_gpt_pair_problem(primary, &t->tail.Head, backup_lba);
    }
    free(sector);

    if (t->primary_problem == nullptr) {
        t->usable = 1;
        take_geometry(t, primary, primary_facts, 2);
        return 0;
    }
    // A primary header that is intact itself (only its entry array is not) names its backup: a
    // backup of another disk, or not where that header says, does not stand in for it.
    if (t->backup_alone_ok && t->tail.Head.EfiBackupLBA != 1)
        t->backup_problem = "backup header does not name LBA 1 as its other copy";
    else if (t->backup_alone_ok && primary_header == nullptr)
        t->backup_problem = tarn_gpt_pair_problem(primary, &t->tail.Head, backup_lba);
    if (t->backup_alone_ok && t->backup_problem == nullptr) {
        tarn_gpt_primary_from_backup(&t->tail.Head, t->tail.Entries, &t->head.ProtectiveMbr, &t->table);
        t->usable = 1;
        t->from_backup = 1;
        take_geometry(t, &t->tail.Head, backup_facts, backup_lba - 32);
    }
    return 0;
}
