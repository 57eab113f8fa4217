/*
 * Judges a GPT header and its entry array by signature, place, length and CRCs, stopping at the
 * first failure, and separately matches the start of a UTF-16LE partition name against ASCII text.
 */
#include "gpt_check.h"

#include <cstring>

const char *cli_gpt_header_problem(const tarn_gpt_header *head, const tarn_gpt_entry entries[128],
                                   uint64_t own_lba, uint64_t entries_lba)
{
    if (memcmp(head->Signature, "EFI PART", 8) != 0)
        return "no EFI PART signature";
    if (head->EfiStartLBA != own_lba)
        return "header is not at its own LBA";
    // The CRC below runs over Length bytes of a header-sized copy, so a larger value would read
    // past that copy.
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

int cli_gpt_name_starts_with(const uint8_t name[72], const char *text)
{
    for (size_t i = 0; text[i] != '\0'; i++) {
        // The 72-byte field holds 36 units, so longer text cannot match.
        if (i >= 36)
            return 0;
        if (name[2 * i] != static_cast<uint8_t>(text[i]) || name[2 * i + 1] != 0)
            return 0;
    }
    return 1;
}
