// Building the partition table of an install: GPT image or MBR sector, both starting from the
// first-sector template with a fresh disk identity.
#include "layout.h"

#include <cstring>

#include "log.h"
#include "startup.h"
#include "uuid.h"

namespace {

const uint64_t kPart1AndGap = TARN_PART2_SECTORS + TARN_PART1_START_SECTOR; // 67584

// A new DiskId in the boot code; the disk signature is its first four bytes.
void fill_disk_identity(tarn_mbr_sector *sector)
{
    tarnwick_gen_preudo_uuid(sector->BootCode + TARN_MBR_DISKID_OFFSET);
    memcpy(&sector->DiskSignature, sector->BootCode + TARN_MBR_DISKID_OFFSET, 4);
    tarnwick_syslog(2, "Disk signature: 0x%08x\n", sector->DiskSignature);
}

void log_layout(const tarnwick_layout &l)
{
    tarnwick_syslog(1, "Part1StartSector:%llu Part1SectorCount:%llu Part2StartSector:%llu\n",
                    (unsigned long long)l.part1_start, (unsigned long long)l.part1_count,
                    (unsigned long long)l.part2_start);
}

void fill_mbr_entry(tarn_mbr_entry *e, uint8_t active, uint8_t type, uint32_t start, uint32_t count,
                    uint32_t heads)
{
    tarn_chs first = tarn_lba_to_chs(start, heads);
    tarn_chs last = tarn_lba_to_chs(static_cast<uint64_t>(start) + count - 1, heads);
    e->Active = active;
    e->StartHead = static_cast<uint8_t>(first.head);
    e->StartSectorCylinder = tarn_chs_pack(first.sector, first.cylinder);
    e->FsFlag = type;
    e->EndHead = static_cast<uint8_t>(last.head);
    e->EndSectorCylinder = tarn_chs_pack(last.sector, last.cylinder);
    e->StartSectorId = start;
    e->SectorCount = count;
}

} // namespace

uint32_t tarnwick_mbr_heads(uint64_t disk_sectors)
{
    uint64_t cylinders = disk_sectors / 63;
    for (uint32_t heads = 8; heads <= 128; heads *= 2)
        if (cylinders / heads <= 1024)
            return heads;
    return 255;
}

tarnwick_layout tarnwick_build_gpt_image(uint64_t disk_bytes, uint64_t reserve_bytes, int align_4kb,
                                         tarn_gpt_image *img)
{
    tarnwick_syslog(2, "Fill GPT part table\n");
    uint64_t n = disk_bytes / 512;
    uint64_t rs = reserve_bytes / 512;

    memcpy(&img->ProtectiveMbr, g_mbr_template, sizeof(img->ProtectiveMbr));
    fill_disk_identity(&img->ProtectiveMbr);
    img->ProtectiveMbr.BootCode[TARN_MBR_STAGE1_SECTOR_OFFSET] = TARN_STAGE1_GPT_SECTOR;
    memset(img->ProtectiveMbr.PartTbl, 0, sizeof(img->ProtectiveMbr.PartTbl));
    tarn_fill_protective_entry(&img->ProtectiveMbr.PartTbl[0], n);
    img->ProtectiveMbr.BootSignature[0] = 0x55;
    img->ProtectiveMbr.BootSignature[1] = 0xAA;

    uint64_t d = n - rs - 33;
    uint64_t count1 = d - kPart1AndGap;
    if (d % 8) {
        tarnwick_syslog(1, "Part1SectorCount:%llu is not aligned by 4KB (%llu)\n",
                        (unsigned long long)count1, (unsigned long long)(d % 8));
        if (align_4kb) {
            tarnwick_syslog(2, "Disk need to align with 4KB %u\n", (unsigned)(d % 8));
            count1 -= d % 8;
        }
    } else if (align_4kb) {
        tarnwick_syslog(2, "no need to align with 4KB\n");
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

    tarn_gpt_entry &e1 = img->Entries[0];
    memcpy(e1.PartType, TARN_GPT_BASIC_DATA_GUID, 16);
    tarnwick_gen_preudo_uuid(e1.PartGuid);
    e1.StartLBA = TARN_PART1_START_SECTOR;
    e1.LastLBA = count1 + TARN_PART1_START_SECTOR - 1;
    e1.Attr = 0;
    tarnwick_fill_gpt_partname(e1.Name, TARN_PART1_NAME);

    tarn_gpt_entry &e2 = img->Entries[1];
    memcpy(e2.PartType, TARN_GPT_BASIC_DATA_GUID, 16);
    tarnwick_gen_preudo_uuid(e2.PartGuid);
    e2.StartLBA = e1.LastLBA + 1;
    e2.LastLBA = e1.LastLBA + TARN_PART2_SECTORS;
    e2.Attr = TARN_GPT_PART2_ATTR;
    tarnwick_fill_gpt_partname(e2.Name, TARN_PART2_NAME);

    tarn_gpt_seal(img);

    tarnwick_layout l = {TARN_PART1_START_SECTOR, count1, TARN_PART1_START_SECTOR + count1};
    log_layout(l);
    return l;
}

tarnwick_layout tarnwick_build_mbr_sector(uint64_t disk_bytes, uint64_t reserve_bytes, int align_4kb,
                                          tarn_mbr_sector *mbr)
{
    tarnwick_syslog(2, "Fill MBR part table\n");
    uint64_t n = disk_bytes / 512;

    memcpy(mbr, g_mbr_template, sizeof(*mbr));
    fill_disk_identity(mbr);

    // An MBR counts sectors in 32 bits: from 2 TiB on the layout ends where the count ends.
    uint32_t nc = disk_bytes >= (1ULL << 41) ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
    uint32_t rs = static_cast<uint32_t>(reserve_bytes / 512);
    if (align_4kb) {
        uint32_t r = static_cast<uint32_t>(n % 8);
        if (r) {
            rs += r;
            tarnwick_syslog(1, "Disk need to align with 4KB %u\n", r);
        } else {
            tarnwick_syslog(2, "no need to align with 4KB\n");
        }
    }
    tarnwick_syslog(1, "ReservedSector: %u\n", rs);

    uint32_t m = nc - rs;
    uint32_t heads = tarnwick_mbr_heads(n);
    uint32_t count1 = m - static_cast<uint32_t>(kPart1AndGap);
    uint32_t start2 = m - static_cast<uint32_t>(TARN_PART2_SECTORS);
    fill_mbr_entry(&mbr->PartTbl[0], 0x80, TARN_MBR_TYPE_DATA, TARN_PART1_START_SECTOR, count1, heads);
    fill_mbr_entry(&mbr->PartTbl[1], 0x00, TARN_MBR_TYPE_EFI, start2, TARN_PART2_SECTORS, heads);
    mbr->BootSignature[0] = 0x55;
    mbr->BootSignature[1] = 0xAA;

    tarnwick_layout l = {TARN_PART1_START_SECTOR, count1, start2};
    log_layout(l);
    return l;
}
