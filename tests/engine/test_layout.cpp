// Layout arithmetic of an install: where the partitions go on GPT and MBR disks, the alignment
// and 2 TiB rules, the CHS head count and the disk identity in sector 0.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "layout.h"
#include "log_capture.h"
#include "startup.h"

namespace {

const uint64_t kMiB = 1048576;

struct GptCase {
    const char *name;
    uint64_t sectors;
    uint64_t reserve;
    int align;
    uint64_t count1;
    const char *logged; // a line the build must log, or ""
};

} // namespace

TEST(GptLayout, PartitionsFillTheDiskUpToTheBackupTable)
{
    // N - 33 = 2097120 is a multiple of 8 for N = 2097153; N = 2097158 leaves 5 over.
    const GptCase cases[] = {
        {"aligned disk", 2097153, 0, 0, 2097153 - 33 - 67584, ""},
        {"aligned disk, align asked", 2097153, 0, 1, 2097153 - 33 - 67584, "no need to align with 4KB\n"},
        {"5 over, no align", 2097158, 0, 0, 2097158 - 33 - 67584, "is not aligned by 4KB (5)\n"},
        {"5 over, align", 2097158, 0, 1, 2097158 - 33 - 67584 - 5, "Disk need to align with 4KB 5\n"},
        {"1 MiB reserve", 2097153, kMiB, 0, 2097153 - 33 - 2048 - 67584, ""},
    };
    for (const GptCase &c : cases) {
        LogCapture log;
        auto img = std::make_unique<tarn_gpt_image>();
        memset(img.get(), 0, sizeof(*img));
        tarnwick_layout l = tarnwick_build_gpt_image(c.sectors * 512, c.reserve, c.align, img.get());
        EXPECT_EQ(l.part1_start, 2048u) << c.name;
        EXPECT_EQ(l.part1_count, c.count1) << c.name;
        EXPECT_EQ(l.part2_start, 2048 + c.count1) << c.name;
        const tarn_gpt_header &h = img->Head;
        EXPECT_EQ(h.EfiBackupLBA, c.sectors - 1) << c.name;
        EXPECT_EQ(h.PartAreaEndLBA, c.sectors - 34) << c.name;
        EXPECT_EQ(img->Entries[0].LastLBA, c.count1 + 2047) << c.name;
        EXPECT_EQ(img->Entries[1].StartLBA, c.count1 + 2048) << c.name;
        EXPECT_EQ(img->Entries[1].LastLBA, c.count1 + 2047 + 65536) << c.name;
        EXPECT_EQ(img->Entries[1].Attr, TARN_GPT_PART2_ATTR) << c.name;
        if (!c.align && !c.reserve) {
            EXPECT_EQ(img->Entries[1].LastLBA, h.PartAreaEndLBA) << c.name;
        }
        if (c.align) {
            EXPECT_EQ(img->Entries[1].StartLBA % 8, 0u) << c.name;
        }
        EXPECT_EQ(img->ProtectiveMbr.BootCode[92], 34) << c.name;
        EXPECT_EQ(img->ProtectiveMbr.PartTbl[0].FsFlag, 0xEE) << c.name;
        // The CRCs are those of a sealed table.
        tarn_gpt_image copy = *img;
        tarn_gpt_seal(&copy);
        EXPECT_EQ(copy.Head.Crc, h.Crc) << c.name;
        EXPECT_EQ(copy.Head.PartTblCrc, h.PartTblCrc) << c.name;
        std::string m = log.messages();
        if (c.logged[0]) {
            EXPECT_NE(m.find(c.logged), std::string::npos) << c.name << "\n" << m;
        }
        EXPECT_NE(m.find("Part1StartSector:2048 Part1SectorCount:" + std::to_string(c.count1) +
                         " Part2StartSector:" + std::to_string(c.count1 + 2048) + "\n"),
                  std::string::npos)
            << c.name << "\n" << m;
    }
}

TEST(MbrLayout, WorkedExamplesAndTheirLimits)
{
    struct Case {
        const char *name;
        uint64_t bytes;
        uint64_t reserve;
        int align;
        uint64_t count1;
        uint64_t start2;
        const char *logged;
    } cases[] = {
        {"8 GiB", 8ULL << 30, 0, 0, 16709632, 16711680, "ReservedSector: 0\n"},
        {"3 over, 1 MiB reserve, align", (2097152ULL + 3) * 512, kMiB, 1, 2097155 - 2051 - 67584,
         2097155 - 2051 - 65536, "ReservedSector: 2051\n"},
        {"exactly 2 TiB", 1ULL << 41, 0, 0, 0xFFFFFFFFULL - 67584, 0xFFFFFFFFULL - 65536, ""},
    };
    for (const Case &c : cases) {
        LogCapture log;
        tarn_mbr_sector mbr;
        memset(&mbr, 0, sizeof(mbr));
        tarnwick_layout l = tarnwick_build_mbr_sector(c.bytes, c.reserve, c.align, &mbr);
        EXPECT_EQ(l.part1_count, c.count1) << c.name;
        EXPECT_EQ(l.part2_start, c.start2) << c.name;
        EXPECT_EQ(mbr.PartTbl[0].Active, 0x80) << c.name;
        EXPECT_EQ(mbr.PartTbl[0].FsFlag, 0x07) << c.name;
        EXPECT_EQ(uint32_t(mbr.PartTbl[0].StartSectorId), 2048u) << c.name;
        EXPECT_EQ(uint32_t(mbr.PartTbl[0].SectorCount), c.count1) << c.name;
        EXPECT_EQ(mbr.PartTbl[1].FsFlag, 0xEF) << c.name;
        EXPECT_EQ(uint32_t(mbr.PartTbl[1].StartSectorId), c.start2) << c.name;
        EXPECT_EQ(uint32_t(mbr.PartTbl[1].SectorCount), 65536u) << c.name;
        EXPECT_EQ(mbr.BootSignature[0], 0x55);
        EXPECT_EQ(mbr.BootSignature[1], 0xAA);
        if (c.logged[0]) {
            EXPECT_NE(log.messages().find(c.logged), std::string::npos) << c.name << "\n" << log.messages();
        }
    }
    // Sector 2048 of an 8 GiB disk (255 heads) is head 32, cylinder 0, sector 33.
    tarn_mbr_sector mbr;
    memset(&mbr, 0, sizeof(mbr));
    tarnwick_build_mbr_sector(8ULL << 30, 0, 0, &mbr);
    EXPECT_EQ(mbr.PartTbl[0].StartHead, 32);
    EXPECT_EQ(tarn_chs_word_sector(uint16_t(mbr.PartTbl[0].StartSectorCylinder)), 33u);
    EXPECT_EQ(tarn_chs_word_cylinder(mbr.PartTbl[0].StartSectorCylinder), 0u);
}

TEST(MbrLayout, HeadCount)
{
    EXPECT_EQ(tarnwick_mbr_heads(516599), 8u);
    EXPECT_EQ(tarnwick_mbr_heads(516600), 16u);
    EXPECT_EQ(tarnwick_mbr_heads(16777216), 255u);
}

TEST(LayoutIdentity, FreshDiskIdAndSignatureOnEveryBuild)
{
    for (int i = 0; i < 512; i++)
        g_mbr_template[i] = static_cast<uint8_t>(i * 3);
    tarn_mbr_sector a, b;
    tarnwick_build_mbr_sector(1ULL << 30, 0, 0, &a);
    tarnwick_build_mbr_sector(1ULL << 30, 0, 0, &b);
    EXPECT_NE(memcmp(a.BootCode + 384, b.BootCode + 384, 16), 0);
    EXPECT_EQ(memcmp(&a.DiskSignature, a.BootCode + 384, 4), 0);
    // The rest of the boot code is the template's, byte 92 included on MBR.
    EXPECT_EQ(memcmp(a.BootCode, g_mbr_template, 384), 0);
    EXPECT_EQ(memcmp(a.BootCode + 400, g_mbr_template + 400, 40), 0);
    auto img = std::make_unique<tarn_gpt_image>();
    memset(img.get(), 0, sizeof(*img));
    tarnwick_build_gpt_image(1ULL << 30, 0, 0, img.get());
    EXPECT_EQ(memcmp(&img->ProtectiveMbr.DiskSignature, img->ProtectiveMbr.BootCode + 384, 4), 0);
    EXPECT_EQ(memcmp(img->ProtectiveMbr.BootCode, g_mbr_template, 92), 0);
    memset(g_mbr_template, 0, sizeof(g_mbr_template));
}
