// Recognising the Tarnwick shape in a table: a data partition from sector 2048 and a 32 MiB EFI
// partition right behind it, both on the disk.
#include <cstring>

#include "table_log.h"

namespace {

typedef unsigned long long ull;

const uint64_t kGptBackupSectors = 33; // backup entries and header at the end of the disk

// Reads the geometry; false when a GPT does not name a Tarnwick EFI partition or its entries are
// unusable (logged).
bool read_geometry(const tarn_gpt_image *img, int gpt, uint64_t disk_size, tarn_table_found *out, tarn_table_log log)
{
    uint64_t disk_sectors = disk_size / 512;
    if (!gpt) {
        out->style = 0;
        out->start1 = img->ProtectiveMbr.PartTbl[0].StartSectorId;
        out->count1 = img->ProtectiveMbr.PartTbl[0].SectorCount;
        out->start2 = img->ProtectiveMbr.PartTbl[1].StartSectorId;
        out->count2 = img->ProtectiveMbr.PartTbl[1].SectorCount;
        uint64_t end2 = out->start2 + out->count2;
        out->preserve = end2 <= disk_sectors ? disk_size - end2 * 512 : UINT64_MAX;
        return true;
    }
    out->style = 1;
    const tarn_gpt_entry &e1 = img->Entries[0];
    const tarn_gpt_entry &e2 = img->Entries[1];
    out->start1 = e1.StartLBA;
    out->start2 = e2.StartLBA;
    if (out->start1 == 0 || out->start2 == 0) {
        tarn_table_say(log, 2, "NO tarnwick efi part layout <%llu %llu>\n", static_cast<ull>(out->start1),
                       static_cast<ull>(out->start2));
        return false;
    }
    char name[37];
    size_t n = 0;
    while (n < 36 && e2.Name[2 * n] != 0) {
        name[n] = static_cast<char>(e2.Name[2 * n]);
        n++;
    }
    name[n] = '\0';
    if (strcmp(name, TARN_PART2_NAME) != 0) {
        tarn_table_say(log, 2, "Invalid efi part2 name <%s>\n", name);
        return false;
    }
    // An entry that ends before it starts gives no usable count; the shape check rejects it.
    out->count1 = e1.LastLBA >= e1.StartLBA ? e1.LastLBA - e1.StartLBA + 1 : 0;
    out->count2 = e2.LastLBA >= e2.StartLBA ? e2.LastLBA - e2.StartLBA + 1 : 0;
    uint64_t used = e2.LastLBA < disk_sectors ? e2.LastLBA + 1 + kGptBackupSectors : UINT64_MAX;
    out->preserve = used <= disk_sectors ? disk_size - used * 512 : UINT64_MAX;
    return true;
}

} // namespace

int tarn_table_find_tarnwick(const tarn_gpt_image *img, int gpt, uint64_t disk_bytes, tarn_table_found *out,
                             tarn_table_log log)
{
    memset(out, 0, sizeof(*out));
    if (!read_geometry(img, gpt, disk_bytes, out, log))
        return 0;
    // A partition 2 that reaches past the end of the disk (or into the GPT backup) is not a layout
    // that can be updated, so it does not count either.
    bool ok = out->start1 == TARN_TABLE_PART1_START && out->count2 == TARN_TABLE_PART2_SECTORS &&
              out->count1 + TARN_TABLE_PART1_START == out->start2 && out->preserve != UINT64_MAX;
    if (!ok) {
        tarn_table_say(log, 2, "Not valid tarnwick partition layout [%llu %llu] [%llu %llu]\n",
                       static_cast<ull>(out->start1), static_cast<ull>(out->count1), static_cast<ull>(out->start2),
                       static_cast<ull>(out->count2));
        return 0;
    }
    tarn_table_say(log, 2, "tarnwick partition layout check OK: [%llu %llu] [%llu %llu]\n",
                   static_cast<ull>(TARN_TABLE_PART1_START), static_cast<ull>(out->count1),
                   static_cast<ull>(out->start2), static_cast<ull>(TARN_TABLE_PART2_SECTORS));
    return 1;
}

int tarn_table_part2_marks_ok(const tarn_gpt_image *img, int gpt, tarn_table_log log)
{
    if (!gpt) {
        uint8_t type = img->ProtectiveMbr.PartTbl[1].FsFlag;
        if (type == TARN_MBR_TYPE_EFI)
            return 1;
        tarn_table_say(log, 2, "part2 type 0x%02x is not 0x%02x: not a Tarnwick disk\n", type, TARN_MBR_TYPE_EFI);
        return 0;
    }
    const tarn_gpt_entry &e = img->Entries[1];
    if (memcmp(e.PartType, TARN_GPT_BASIC_DATA_GUID, sizeof(e.PartType)) != 0) {
        tarn_table_say(log, 2, "part2 type GUID is not basic data: not a Tarnwick disk\n");
        return 0;
    }
    if (!tarn_gpt_name_starts_with(e.Name, TARN_PART2_NAME) || e.Name[2 * sizeof(TARN_PART2_NAME) - 2] != 0 ||
        e.Name[2 * sizeof(TARN_PART2_NAME) - 1] != 0) {
        tarn_table_say(log, 2, "part2 name is not %s: not a Tarnwick disk\n", TARN_PART2_NAME);
        return 0;
    }
    if (e.Attr != 0 && e.Attr != TARN_GPT_PART2_ATTR) {
        tarn_table_say(log, 2, "part2 attribute 0x%016llx is not Tarnwick's: not a Tarnwick disk\n",
                       static_cast<ull>(e.Attr));
        return 0;
    }
    return 1;
}
