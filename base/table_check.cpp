// Whether a GPT can be trusted: its header and entry CRCs, its place, the two copies as a pair.
#include <cstring>

#include "tables.h"

int tarn_table_is_gpt(const tarn_gpt_image *img)
{
    return img->ProtectiveMbr.PartTbl[0].FsFlag == TARN_MBR_TYPE_PROTECTIVE &&
           memcmp(img->Head.Signature, "EFI PART", 8) == 0;
}

const char *tarn_gpt_header_problem(const tarn_gpt_header *head, const tarn_gpt_entry entries[128], uint64_t own_lba,
                                    uint64_t entries_lba)
{
    if (memcmp(head->Signature, "EFI PART", 8) != 0)
        return "no EFI PART signature";
    if (head->EfiStartLBA != own_lba)
        return "header is not at its own LBA";
    // A header shorter than the 92 bytes every GPT header has would let a sector of zeros pass:
    // the CRC of no bytes is 0.
    if (head->Length < 92 || head->Length > sizeof(tarn_gpt_header))
        return "bad header length";
    tarn_gpt_header copy;
    memcpy(&copy, head, sizeof(copy));
    copy.Crc = 0;
    if (tarn_crc32(&copy, copy.Length) != head->Crc)
        return "header CRC mismatch";
    if (head->PartTblStartLBA != entries_lba || head->PartTblTotNum != 128 || head->PartTblEntryLen != 128)
        return "entry array is not 128 entries of 128 bytes in the usual place";
    if (tarn_crc32(entries, 128 * sizeof(tarn_gpt_entry)) != head->PartTblCrc)
        return "entry array CRC mismatch";
    return nullptr;
}

const char *tarn_gpt_layout_problem(const tarn_gpt_image *img, uint64_t disk_sectors)
{
    const tarn_gpt_header *h = &img->Head;
    const char *problem = tarn_gpt_header_problem(h, img->Entries, 1, 2);
    if (problem != nullptr)
        return problem;
    if (h->EfiBackupLBA >= disk_sectors || h->EfiBackupLBA < 67)
        return "backup header is not on the disk";
    if (h->PartAreaStartLBA < 34 || h->PartAreaEndLBA < h->PartAreaStartLBA ||
        h->PartAreaEndLBA >= h->EfiBackupLBA - 32)
        return "usable area overlaps the tables";
    static const uint8_t unused[16] = {0};
    for (const tarn_gpt_entry &e : img->Entries) {
        if (memcmp(e.PartGuid, unused, sizeof(unused)) == 0)
            continue;
        if (e.StartLBA > e.LastLBA || e.StartLBA < h->PartAreaStartLBA || e.LastLBA > h->PartAreaEndLBA)
            return "a partition lies outside the usable area or ends before it starts";
    }
    return nullptr;
}

const char *tarn_gpt_pair_problem(const tarn_gpt_header *primary, const tarn_gpt_header *backup, uint64_t backup_lba)
{
    if (memcmp(primary->DiskGuid, backup->DiskGuid, sizeof(primary->DiskGuid)) != 0)
        return "backup header belongs to another disk";
    if (primary->EfiBackupLBA != backup_lba || backup->EfiBackupLBA != 1)
        return "headers do not point at each other";
    return nullptr;
}

const char *tarn_gpt_copies_problem(const tarn_gpt_header *primary, const tarn_gpt_entry primary_entries[128],
                                    const tarn_gpt_header *backup, const tarn_gpt_entry backup_entries[128])
{
    if (memcmp(primary_entries, backup_entries, 128 * sizeof(tarn_gpt_entry)) != 0)
        return "partition entries differ";
    if (primary->Version != backup->Version || primary->Length != backup->Length ||
        primary->PartAreaStartLBA != backup->PartAreaStartLBA || primary->PartAreaEndLBA != backup->PartAreaEndLBA ||
        primary->PartTblTotNum != backup->PartTblTotNum || primary->PartTblEntryLen != backup->PartTblEntryLen)
        return "header fields differ";
    return nullptr;
}

int tarn_gpt_name_starts_with(const uint8_t name[72], const char *text)
{
    for (size_t i = 0; text[i] != '\0'; i++) {
        if (i >= 36)
            return 0;
        if (name[2 * i] != static_cast<uint8_t>(text[i]) || name[2 * i + 1] != 0)
            return 0;
    }
    return 1;
}
