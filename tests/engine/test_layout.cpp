// Layout arithmetic of an install: where the partitions go on GPT and MBR disks, the alignment
// and 2 TiB rules, the CHS head count and the disk identity in sector 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "layout.h"
#include "log_capture.h"
#include "startup.h"
#include "test_util.h"

namespace {

const uint64_t kMiB = 1048576;

// One disk per row. sectors counts 512-byte sectors while reserve is in bytes, and align is a flag
// that the test turns into 8 or 1 sectors for the builder. count1 is the expected length of
// partition 1.
struct GptCase {
    const char *name;
    uint64_t sectors;
    uint64_t reserve;
    int align;
    uint64_t count1;
    const char *logged; // a line the build must log, or ""
};

} // namespace

// The literals come from three fixed costs: 33 sectors at the end for the backup table (32 of
// entries, one of header), 2048 in front of partition 1 and 65536 for partition 2; 67584 is the
// sum of the last two. With alignment the 5 odd sectors of N = 2097158 are taken from partition 1,
// and a 1 MiB reserve costs it 2048 more.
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
        // The size goes in as bytes, and 1 as the alignment means that nothing is rounded.
        tarnwick_layout l = tarnwick_build_gpt_image(c.sectors * 512, c.reserve, c.align ? 8 : 1, img.get());
        EXPECT_EQ(l.part1_start, 2048u) << c.name;
        EXPECT_EQ(l.part1_count, c.count1) << c.name;
        EXPECT_EQ(l.part2_start, 2048 + c.count1) << c.name;
        const tarn_gpt_header &h = img->Head;
        EXPECT_EQ(h.EfiBackupLBA, c.sectors - 1) << c.name;
        // The backup header sits in sector N - 1 and its entries start at N - 33, so N - 34 is the
        // last sector a partition may use.
        EXPECT_EQ(h.PartAreaEndLBA, c.sectors - 34) << c.name;
        // LastLBA is inclusive: partition 1 starts at 2048 and holds count1 sectors, so it ends at
        // 2048 + count1 - 1.
        EXPECT_EQ(img->Entries[0].LastLBA, c.count1 + 2047) << c.name;
        EXPECT_EQ(img->Entries[1].StartLBA, c.count1 + 2048) << c.name;
        EXPECT_EQ(img->Entries[1].LastLBA, c.count1 + 2047 + 65536) << c.name;
        EXPECT_EQ(img->Entries[1].Attr, TARN_GPT_PART2_ATTR) << c.name;
        // Without rounding or a reserve, partition 2 must end exactly on the last usable sector.
        // Either option may leave a gap there, so those rows are left out.
        if (!c.align && !c.reserve) {
            EXPECT_EQ(img->Entries[1].LastLBA, h.PartAreaEndLBA) << c.name;
        }
        if (c.align) {
            EXPECT_EQ(img->Entries[1].StartLBA % 8, 0u) << c.name;
        }
        // On GPT the builder sets byte 92 to 34 over whatever the template holds. That is why
        // LayoutIdentity compares just the first 92 bytes of a GPT boot code.
        EXPECT_EQ(img->ProtectiveMbr.BootCode[92], 34) << c.name;
        EXPECT_EQ(img->ProtectiveMbr.PartTbl[0].FsFlag, 0xEE) << c.name;
        // The CRCs are those of a sealed table.
        tarn_gpt_image copy = *img;
        // Sealing a copy again must give the same CRCs. An entry or header field changed after the
        // builder's own seal would show up here as a difference.
        tarn_gpt_seal(&copy);
        EXPECT_EQ(copy.Head.Crc, h.Crc) << c.name;
        EXPECT_EQ(copy.Head.PartTblCrc, h.PartTblCrc) << c.name;
        std::string m = log.messages();
        if (c.logged[0]) {
            EXPECT_NE(m.find(c.logged), std::string::npos) << c.name << "\n" << m;
        }
        // This line is expected in all rows, also where c.logged is empty.
        EXPECT_NE(m.find("Part1StartSector:2048 Part1SectorCount:" + std::to_string(c.count1) +
                         " Part2StartSector:" + std::to_string(c.count1 + 2048) + "\n"),
                  std::string::npos)
            << c.name << "\n" << m;
    }
}

// 8 GiB is 16777216 sectors: less 65536 gives the start of partition 2, 16711680, and less another
// 2048 gives count1, 16709632. In the second row the reserve of 2048 sectors grows by the 3 odd
// ones to 2051, so partition 2 ends at 2095104, a multiple of 8. 2 TiB is 2^32 sectors, one more
// than a 32-bit field holds, so the layout is cut to 0xFFFFFFFF sectors.
TEST(MbrLayout, WorkedExamplesAndTheirLimits)
{
    // Unlike GptCase this gives the disk size in bytes. start2 is written out as well, so that the
    // expected place of partition 2 does not depend on count1.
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
        tarnwick_layout l = tarnwick_build_mbr_sector(c.bytes, c.reserve, c.align ? 8 : 1, &mbr);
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
    // Worked through with 63 sectors per track: 2048 = 32 * 63 + 32, which is track 32 with a
    // remainder of 32, and CHS sectors count from 1, hence 33.
    tarnwick_build_mbr_sector(8ULL << 30, 0, 0, &mbr);
    EXPECT_EQ(mbr.PartTbl[0].StartHead, 32);
    EXPECT_EQ(tarn_chs_word_sector(uint16_t(mbr.PartTbl[0].StartSectorCylinder)), 33u);
    EXPECT_EQ(tarn_chs_word_cylinder(mbr.PartTbl[0].StartSectorCylinder), 0u);
}

// With 8 heads a cylinder holds 8 * 63 = 504 sectors. 516599 sectors then make 1024 whole
// cylinders and 516600 make 1025, one more than a ten-bit cylinder number can tell apart, so the
// head count doubles at exactly that size. An 8 GiB disk is at 255.
TEST(MbrLayout, HeadCount)
{
    EXPECT_EQ(tarn_table_mbr_heads(516599), 8u);
    EXPECT_EQ(tarn_table_mbr_heads(516600), 16u);
    EXPECT_EQ(tarn_table_mbr_heads(16777216), 255u);
}

TEST(LayoutIdentity, FreshDiskIdAndSignatureOnEveryBuild)
{
    // A pattern in the template makes a misplaced or patched byte visible. Byte 92 becomes 276 mod
    // 256 = 20, which differs from the 34 that a GPT build puts there.
    for (int i = 0; i < 512; i++)
        g_mbr_template[i] = static_cast<uint8_t>(i * 3);
    tarn_mbr_sector a, b;
    tarnwick_build_mbr_sector(1ULL << 30, 0, 0, &a);
    tarnwick_build_mbr_sector(1ULL << 30, 0, 0, &b);
    // Both builds have the same size and template, so these 16 bytes can differ only if they are
    // made anew for each build. The disk signature must repeat the first four of them.
    EXPECT_NE(memcmp(a.BootCode + 384, b.BootCode + 384, 16), 0);
    EXPECT_EQ(memcmp(&a.DiskSignature, a.BootCode + 384, 4), 0);
    // The rest of the boot code is the template's, byte 92 included on MBR.
    EXPECT_EQ(memcmp(a.BootCode, g_mbr_template, 384), 0);
    // The identity takes bytes 384 to 399, and the boot code goes on from 400 to its end at 440.
    EXPECT_EQ(memcmp(a.BootCode + 400, g_mbr_template + 400, 40), 0);
    auto img = std::make_unique<tarn_gpt_image>();
    memset(img.get(), 0, sizeof(*img));
    tarnwick_build_gpt_image(1ULL << 30, 0, 0, img.get());
    EXPECT_EQ(memcmp(&img->ProtectiveMbr.DiskSignature, img->ProtectiveMbr.BootCode + 384, 4), 0);
    EXPECT_EQ(memcmp(img->ProtectiveMbr.BootCode, g_mbr_template, 92), 0);
    // The template is a global of the whole test program, so it is cleared again for the tests
    // that run later.
    memset(g_mbr_template, 0, sizeof(g_mbr_template));
}

// Every style x alignment x reserve at the size limits: the table written into a sparse file of
// that size passes sgdisk -v or sfdisk -V, and with alignment both partitions start and partition 1
// ends on a 4 KiB boundary (sector numbers mod 8), also where an MBR is cut at 2 TiB.
TEST(LayoutLimits, EveryStyleAlignmentAndReserveGivesAValidAlignedTable)
{
    for (const char *tool : {"sgdisk", "sfdisk"})
        if (!tarn_test::have_tool(tool))
            GTEST_SKIP() << tool << " is not installed";
    const uint64_t two_tib = 1ULL << 41;
    // The odd sectors (3, 5 and 7) make sure that rounding has work to do. Two terabyte sizes lie
    // at or below the 2 TiB limit and two above it, so the MBR cut is met from both sides.
    const uint64_t sizes[] = {(64 * kMiB) + 4 * kMiB + 512 * 3, 8ULL << 30, two_tib - 512 * 5, two_tib,
                              two_tib + 512 * 3, two_tib + 4 * kMiB + 512 * 7};
    const uint64_t reserves[] = {0, kMiB, 3 * kMiB + 512 * 5};
    tarn_test::TempDir dir;
    for (int gpt = 0; gpt < 2; gpt++)
        for (uint64_t size : sizes)
            for (uint64_t reserve : reserves)
                for (int align = 0; align < 2; align++) {
                    std::string label = std::string(gpt ? "GPT" : "MBR") + " size " + std::to_string(size) +
                                        " reserve " + std::to_string(reserve) + (align ? " aligned" : "");
                    SCOPED_TRACE(label);
                    std::string file = dir.file("limits.img");
                    // All passes use the same file name. Removing the old file keeps the tables of
                    // the previous pass, such as a GPT in front of an MBR case, out of this one.
                    unlink(file.c_str());
                    // The file has to be sparse: the sizes go beyond 2 TiB, and just the few
                    // sectors written take up space.
                    ASSERT_TRUE(tarn_test::make_sparse_file(file, size));
                    int fd = open(file.c_str(), O_RDWR);
                    ASSERT_GE(fd, 0);
                    tarnwick_layout l;
                    int wrote;
                    if (gpt) {
                        auto img = std::make_unique<tarn_gpt_image>();
                        memset(img.get(), 0, sizeof(*img));
                        l = tarnwick_build_gpt_image(size, reserve, align ? 8 : 1, img.get());
                        wrote = tarnwick_write_gpt_part_table(fd, size, img.get());
                    } else {
                        tarn_mbr_sector mbr;
                        memset(&mbr, 0, sizeof(mbr));
                        l = tarnwick_build_mbr_sector(size, reserve, align ? 8 : 1, &mbr);
                        wrote = tarnwick_write_mbr_part_table(fd, &mbr);
                    }
                    // Closed before the assertion, which would leave the function and keep the
                    // descriptor open.
                    close(fd);
                    ASSERT_EQ(wrote, 0);
                    uint64_t end2 = l.part2_start + 65536; // first sector behind partition 2
                    // The first sector that may not be used. For GPT that is where the backup
                    // entries begin; for MBR it is the end of the disk or the largest 32-bit
                    // count, whichever is smaller.
                    uint64_t limit = gpt ? size / 512 - 33 : std::min<uint64_t>(size / 512, 0xFFFFFFFFULL);
                    EXPECT_LE(end2 + reserve / 512, limit);
                    EXPECT_EQ(l.part1_start + l.part1_count, l.part2_start);
                    if (align) {
                        EXPECT_EQ(l.part2_start % 8, 0u);
                        EXPECT_EQ(l.part1_count % 8, 0u);
                        // Rounding down to 8 gives up at most 7 sectors. For a 2 TiB MBR without
                        // reserve, 0xFFFFFFFF mod 8 is 7, the worst case.
                        EXPECT_LT(limit - (end2 + reserve / 512), 8u) << "more than the alignment given up";
                    } else {
                        EXPECT_EQ(end2 + reserve / 512, limit) << "space lost without alignment";
                    }
                    std::string out;
                    if (gpt) {
                        // For sgdisk the verdict is taken from the printed text, for sfdisk from
                        // the exit status.
                        tarn_test::run("sgdisk -v '" + file + "'", &out);
                        EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
                    } else {
                        EXPECT_EQ(tarn_test::run("sfdisk -V '" + file + "'", &out), 0) << out;
                    }
                }
}
