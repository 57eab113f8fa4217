// Whether a GPT can be trusted: its header and entry CRCs, its place, the two copies as a pair.
#include <cstddef>
#include <cstring>

#include "tables.h"

int tarn_table_is_gpt(const tarn_gpt_image *img)
{
    // Both marks are needed: a GPT header behind an ordinary MBR does not count. No CRC is looked
    // at here.
    return img->ProtectiveMbr.PartTbl[0].FsFlag == TARN_MBR_TYPE_PROTECTIVE &&
           memcmp(img->Head.Signature, "EFI PART", 8) == 0;
}

int tarn_gpt_header_crc_ok(const tarn_gpt_header *head, size_t held)
{
    uint32_t length = head->Length;
    const size_t at = offsetof(tarn_gpt_header, Crc);
    // held is the number of bytes readable at head. The lower bound also keeps the last
    // subtraction below from wrapping.
    if (length < 92 || length > held)
        return 0;
    static const uint8_t zero_crc[sizeof(head->Crc)] = {0};
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(head);
    // The CRC is defined with its own field as zero, so four zero bytes stand in for it and the
    // header stays unmodified. With Length 92 the pieces are 16, 4 and 72 bytes.
    uint32_t crc = tarn_crc32_continue(0, bytes, at);
    crc = tarn_crc32_continue(crc, zero_crc, sizeof(zero_crc));
    crc = tarn_crc32_continue(crc, bytes + at + sizeof(zero_crc), length - at - sizeof(zero_crc));
    return crc == head->Crc;
}

int tarn_gpt_entries_crc_ok(const tarn_gpt_header *head, const void *entries, size_t held)
{
    // Widened first, since the product of two 32-bit fields can exceed 32 bits. The usual 128 *
    // 128 gives 16384 bytes; zero is refused because the CRC of nothing is 0 and would match a
    // zeroed field.
    uint64_t length = static_cast<uint64_t>(head->PartTblTotNum) * head->PartTblEntryLen;
    return length > 0 && length <= held && tarn_crc32(entries, static_cast<size_t>(length)) == head->PartTblCrc;
}

// Returns the text of the first failed test, or nullptr when all pass. The caller gives the LBAs
// this copy must name: 1 and 2 for the primary.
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
    if (!tarn_gpt_header_crc_ok(head, sizeof(tarn_gpt_header)))
        return "header CRC mismatch";
    if (head->PartTblStartLBA != entries_lba || head->PartTblTotNum != 128 || head->PartTblEntryLen != 128)
        return "entry array is not 128 entries of 128 bytes in the usual place";
    if (!tarn_gpt_entries_crc_ok(head, entries, 128 * sizeof(tarn_gpt_entry)))
        return "entry array CRC mismatch";
    return nullptr;
}

const char *tarn_gpt_layout_problem(const tarn_gpt_image *img, uint64_t disk_sectors)
{
    const tarn_gpt_header *h = &img->Head;
    const char *problem = tarn_gpt_header_problem(h, img->Entries, 1, 2);
    if (problem != nullptr)
        return problem;
    // The backup entries take the 32 sectors before the backup header. With that header at 67 they
    // start at 35, leaving sector 34 as the only usable one; a smaller value would leave none.
    if (h->EfiBackupLBA >= disk_sectors || h->EfiBackupLBA < 67)
        return "backup header is not on the disk";
    if (h->PartAreaStartLBA < 34 || h->PartAreaEndLBA < h->PartAreaStartLBA ||
        h->PartAreaEndLBA >= h->EfiBackupLBA - 32)
        return "usable area overlaps the tables";
    static const uint8_t unused[16] = {0};
    for (const tarn_gpt_entry &e : img->Entries) {
        if (memcmp(e.PartGuid, unused, sizeof(unused)) == 0)
            continue;
        // LastLBA is inclusive, so a one-sector partition has equal ends and a partition may
        // finish exactly on PartAreaEndLBA.
        if (e.StartLBA > e.LastLBA || e.StartLBA < h->PartAreaStartLBA || e.LastLBA > h->PartAreaEndLBA)
            return "a partition lies outside the usable area or ends before it starts";
    }
    return nullptr;
}

const char *tarn_gpt_pair_problem(const tarn_gpt_header *primary, const tarn_gpt_header *backup, uint64_t backup_lba)
{
    if (memcmp(primary->DiskGuid, backup->DiskGuid, sizeof(primary->DiskGuid)) != 0)
        return "backup header belongs to another disk";
    // The link is checked both ways: the backup header's EfiBackupLBA names the primary, at LBA 1.
    if (primary->EfiBackupLBA != backup_lba || backup->EfiBackupLBA != 1)
        return "headers do not point at each other";
    return nullptr;
}

const char *tarn_gpt_copies_problem(const tarn_gpt_header *primary, const tarn_gpt_entry primary_entries[128],
                                    const tarn_gpt_header *backup, const tarn_gpt_entry backup_entries[128])
{
    if (memcmp(primary_entries, backup_entries, 128 * sizeof(tarn_gpt_entry)) != 0)
        return "partition entries differ";
    // The header's own LBA, the other copy's LBA, the entry array's start and therefore the header
    // CRC differ between sound copies, so they are not compared.
    if (primary->Version != backup->Version || primary->Length != backup->Length ||
        primary->PartAreaStartLBA != backup->PartAreaStartLBA || primary->PartAreaEndLBA != backup->PartAreaEndLBA ||
        primary->PartTblTotNum != backup->PartTblTotNum || primary->PartTblEntryLen != backup->PartTblEntryLen)
        return "header fields differ";
    return nullptr;
}

int tarn_gpt_name_starts_with(const uint8_t name[72], const char *text)
{
    for (size_t i = 0; text[i] != '\0'; i++) {
        // The field holds 36 two-byte units; a longer text cannot match, and stopping here keeps
        // the reads inside name.
        if (i >= 36)
            return 0;
        if (name[2 * i] != static_cast<uint8_t>(text[i]) || name[2 * i + 1] != 0)
            return 0;
    }
    // Only a prefix was compared: a longer name also passes, and an empty text matches every name.
    // A caller wanting equality must check the terminator itself.
    return 1;
}
