// Building the table of an install: a GPT image or an MBR sector, both starting from the first-sector
// template with a fresh disk identity.
#include <cstring>

#include "table_log.h"
#include "uuid.h"

namespace {

const uint64_t kPart1AndGap = TARN_TABLE_PART2_SECTORS + TARN_TABLE_PART1_START; // 67584
const size_t kDiskIdOffset = TARN_MBR_DISKID_OFFSET;

// A new DiskId in the boot code; the disk signature is its first four bytes.
void fill_disk_identity(tarn_mbr_sector *sector, tarn_table_log log)
{
    tarnwick_gen_preudo_uuid(sector->BootCode + kDiskIdOffset);
    memcpy(&sector->DiskSignature, sector->BootCode + kDiskIdOffset, 4);
    tarn_table_say(log, 2, "Disk signature: 0x%08x\n", sector->DiskSignature);
}

// A basic-data entry with a fresh partition GUID.
void fill_gpt_entry(tarn_gpt_entry *e, uint64_t first, uint64_t last, uint64_t attr, const char *name)
{
    memcpy(e->PartType, TARN_GPT_BASIC_DATA_GUID, 16);
    tarnwick_gen_preudo_uuid(e->PartGuid);
    e->StartLBA = first;
    e->LastLBA = last;
    e->Attr = attr;
    tarnwick_fill_gpt_partname(e->Name, name);
}

tarn_table_layout logged_layout(uint64_t count1, uint64_t start2, tarn_table_log log)
{
    tarn_table_layout l = {TARN_TABLE_PART1_START, count1, start2};
    tarn_table_say(log, 1, "Part1StartSector:%llu Part1SectorCount:%llu Part2StartSector:%llu\n",
                   (unsigned long long)l.part1_start, (unsigned long long)l.part1_count,
                   (unsigned long long)l.part2_start);
    return l;
}

} // namespace

tarn_table_layout tarn_table_build_gpt(uint64_t disk_bytes, uint64_t reserve_bytes, uint32_t align,
                                       const uint8_t tmpl[512], tarn_gpt_image *img, tarn_table_log log)
{
    tarn_table_say(log, 2, "Fill GPT part table\n");
    if (align == 0)
        align = 1;
    uint64_t n = disk_bytes / 512;
    uint64_t rs = reserve_bytes / 512;

    memcpy(&img->ProtectiveMbr, tmpl, sizeof(img->ProtectiveMbr));
    fill_disk_identity(&img->ProtectiveMbr, log);
    img->ProtectiveMbr.BootCode[TARN_MBR_STAGE1_SECTOR_OFFSET] = 34;
    memset(img->ProtectiveMbr.PartTbl, 0, sizeof(img->ProtectiveMbr.PartTbl));
    tarn_fill_protective_entry(&img->ProtectiveMbr.PartTbl[0], n);
    img->ProtectiveMbr.BootSignature[0] = 0x55;
    img->ProtectiveMbr.BootSignature[1] = 0xAA;

    // D: the first sector behind partition 2 when nothing is aligned; partition 2 starts at
    // D - 65536, so taking D mod align off partition 1 puts that start on the alignment.
    uint64_t d = n - rs - 33;
    uint64_t count1 = d - kPart1AndGap;
    uint64_t over = d % align;
    if (over) {
        tarn_table_say(log, 1, "Part1SectorCount:%llu is not aligned by 4KB (%llu)\n", (unsigned long long)count1,
                       (unsigned long long)over);
        tarn_table_say(log, 2, "Disk need to align with 4KB %u\n", (unsigned)over);
        count1 -= over;
    } else if (align > 1) {
        tarn_table_say(log, 2, "no need to align with 4KB\n");
    } else if (d % 8) {
        tarn_table_say(log, 1, "Part1SectorCount:%llu is not aligned by 4KB (%llu)\n", (unsigned long long)count1,
                       (unsigned long long)(d % 8));
    }

    tarn_gpt_header &h = img->Head;
    memcpy(h.Signature, "EFI PART", 8);
    h.Version = 0x00010000;
    h.Length = 92;
    h.EfiStartLBA = 1;
    h.EfiBackupLBA = n - 1;
    h.PartAreaStartLBA = 34;
    h.PartAreaEndLBA = n - 34;
    tarnwick_gen_preudo_uuid(h.DiskGuid);
    h.PartTblStartLBA = 2;
    h.PartTblTotNum = 128;
    h.PartTblEntryLen = 128;

    uint64_t last1 = count1 + TARN_TABLE_PART1_START - 1;
    fill_gpt_entry(&img->Entries[0], TARN_TABLE_PART1_START, last1, 0, TARN_PART1_NAME);
    fill_gpt_entry(&img->Entries[1], last1 + 1, last1 + TARN_TABLE_PART2_SECTORS, TARN_GPT_PART2_ATTR, TARN_PART2_NAME);

    tarn_gpt_seal(img);
    return logged_layout(count1, TARN_TABLE_PART1_START + count1, log);
}

tarn_table_layout tarn_table_build_mbr(uint64_t disk_bytes, uint64_t reserve_bytes, uint32_t align,
                                       const uint8_t tmpl[512], tarn_mbr_sector *mbr, tarn_table_log log)
{
    tarn_table_say(log, 2, "Fill MBR part table\n");
    if (align == 0)
        align = 1;
    uint64_t n = disk_bytes / 512;

    memcpy(mbr, tmpl, sizeof(*mbr));
    fill_disk_identity(mbr, log);

    // An MBR counts sectors in 32 bits: from 2 TiB on the layout ends where the count ends. The
    // alignment is taken from that end and the reserve, so partition 2 starts on it in every case.
    uint32_t nc = disk_bytes >= (1ULL << 41) ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
    uint32_t rs = static_cast<uint32_t>(reserve_bytes / 512);
    if (align > 1) {
        uint32_t r = (nc - rs) % align;
        if (r) {
            rs += r;
            tarn_table_say(log, 1, "Disk need to align with 4KB %u\n", r);
        } else {
            tarn_table_say(log, 2, "no need to align with 4KB\n");
        }
    }
    tarn_table_say(log, 1, "ReservedSector: %u\n", rs);

    uint32_t m = nc - rs;
    uint32_t heads = tarn_table_mbr_heads(n);
    uint32_t count1 = m - static_cast<uint32_t>(kPart1AndGap);
    uint32_t start2 = m - static_cast<uint32_t>(TARN_TABLE_PART2_SECTORS);
    tarn_table_fill_mbr_entry(&mbr->PartTbl[0], 0x80, TARN_MBR_TYPE_DATA, TARN_TABLE_PART1_START, count1, heads);
    tarn_table_fill_mbr_entry(&mbr->PartTbl[1], 0x00, TARN_MBR_TYPE_EFI, start2, TARN_TABLE_PART2_SECTORS, heads);
    mbr->BootSignature[0] = 0x55;
    mbr->BootSignature[1] = 0xAA;
    return logged_layout(count1, start2, log);
}
