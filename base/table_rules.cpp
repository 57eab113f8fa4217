// What a disk's table must say before Tarnwick writes its boot code into the sectors in front of
// partition 1, or changes the table in place. The one place these rules live: the update, the
// partresize modes and, through tarncli, the worker script of the non-destructive install ask here.
#include <cstdio>

#include "tables.h"

namespace {

typedef unsigned long long ull;

// The boot code's stage 1 ends with the first MiB, at the sector in front of partition 1.
const uint64_t kStage1LastSector = 2047;
const uint64_t kStage1FirstGpt = 34;
const uint64_t kStage1FirstMbr = 1;

int say(char *why, size_t len, const char *text)
{
    snprintf(why, len, "%s", text);
    return 1;
}

int refuse_sector_size(const tarn_table *t, char *why, size_t len)
{
    snprintf(why, len, "the disk has %u-byte sectors; Tarnwick works only on disks of 512-byte sectors",
             t->sector_bytes);
    return 1;
}

int refuse_no_gpt(const tarn_table *t, char *why, size_t len)
{
    snprintf(why, len, "it has no valid GPT (primary: %s; backup: %s)",
             t->primary_problem ? t->primary_problem : "valid", t->backup_problem ? t->backup_problem : "valid");
    return 1;
}

} // namespace

int tarn_table_shape_problem(const tarn_table *t, char *why, size_t len)
{
    if (t->sector_bytes != 512)
        return refuse_sector_size(t, why, len);
    if (!t->style)
        return 0;
    if (!t->usable)
        return refuse_no_gpt(t, why, len);
    if (!t->standard) {
        snprintf(why, len,
                 "its GPT has %u entries of %u bytes from sector %llu; Tarnwick changes only a GPT of 128 entries "
                 "of 128 bytes right behind its header",
                 t->entry_count, t->entry_bytes, static_cast<ull>(t->entries_lba));
        return 1;
    }
    return 0;
}

int tarn_table_stage1_problem(const tarn_table *t, char *why, size_t len)
{
    if (t->head_len != sizeof(t->head))
        return say(why, len, "its first sectors cannot be read");
    if (t->sector_bytes != 512)
        return refuse_sector_size(t, why, len);
    uint64_t first = t->style ? kStage1FirstGpt : kStage1FirstMbr;
    if (t->style) {
        if (!t->usable)
            return refuse_no_gpt(t, why, len);
        // The primary's entries lie from its own LBA on (LBA 2 once it is rebuilt from the backup).
        uint64_t array_lba = t->from_backup ? 2 : t->entries_lba;
        uint64_t array_sectors = (static_cast<uint64_t>(t->entry_count) * t->entry_bytes + 511) / 512;
        uint64_t array_last = array_lba + array_sectors - 1;
        if (array_last >= first) {
            snprintf(why, len,
                     "its GPT's entry array (%u entries of %u bytes) reaches sector %llu, where the boot code goes "
                     "(sectors %llu to %llu)",
                     t->entry_count, t->entry_bytes, static_cast<ull>(array_last), static_cast<ull>(first),
                     static_cast<ull>(kStage1LastSector));
            return 1;
        }
        if (t->front.number != 0) {
            snprintf(why, len,
                     "partition %u (sectors %llu to %llu) lies in the first MiB of the disk, where the boot code "
                     "goes (sectors %llu to %llu)",
                     t->front.number, static_cast<ull>(t->front.first), static_cast<ull>(t->front.last),
                     static_cast<ull>(first), static_cast<ull>(kStage1LastSector));
            return 1;
        }
    }
    // The MBR's own entries count too: on a GPT disk all but the protective one (a hybrid MBR).
    for (int i = 0; i < 4; i++) {
        const tarn_mbr_entry &e = t->head.ProtectiveMbr.PartTbl[i];
        if (e.SectorCount == 0 || (t->style && e.FsFlag == TARN_MBR_TYPE_PROTECTIVE))
            continue;
        if (e.StartSectorId > kStage1LastSector)
            continue;
        uint64_t last = static_cast<uint64_t>(e.StartSectorId) + e.SectorCount - 1;
        snprintf(why, len,
                 "%spartition %d (sectors %llu to %llu) lies in the first MiB of the disk, where the boot code goes "
                 "(sectors %llu to %llu)",
                 t->style ? "MBR " : "", i + 1, static_cast<ull>(e.StartSectorId), static_cast<ull>(last),
                 static_cast<ull>(first), static_cast<ull>(kStage1LastSector));
        return 1;
    }
    return 0;
}
