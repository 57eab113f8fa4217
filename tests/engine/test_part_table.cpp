/*
 * Checks the partition table code on structures in memory, without a disk. tarn_gpt_seal fills in
 * the CRC of the entries and that of the header, and tarn_gpt_header_seal renews the header's
 * after a header field has changed. The order matters, since the header holds the CRC of the
 * entries and is itself covered by its own. The remaining tests pin the bytes of names, CHS words
 * and the protective entry, which go to disk as they are.
 */
#include "part_table.h"
#include "tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(Crc32, KnownValues)
{
    // The published check value of CRC-32 for these nine digits.
    EXPECT_EQ(tarn_crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(tarn_crc32("", 0), 0u);
    EXPECT_EQ(g_crc_table[1], 0x77073096u);
    EXPECT_EQ(g_crc_table[255], 0x2D02EF8Du);
    // In parts, as the header check computes it around the CRC field.
    EXPECT_EQ(tarn_crc32_continue(tarn_crc32_continue(0, "1234", 4), "56789", 5), 0xCBF43926u);
    EXPECT_EQ(tarn_crc32_continue(tarn_crc32("1234", 4), "", 0), tarn_crc32("1234", 4));
}

// The two CRC checks take their lengths from the header and refuse lengths that would let
// anything pass or read beyond what is held.
TEST(GptCrcChecks, LengthsComeFromTheHeaderWithinWhatIsHeld)
{
    // change runs on a freshly sealed image. header_held is the number of bytes the header check
    // is told it may read, and the last two fields are the expected answers of the two checks.
    struct crc_case {
        const char *what;
        void (*change)(tarn_gpt_image *img);
        size_t header_held;
        int header_ok;
        int entries_ok;
    };
    const crc_case cases[] = {
        {"sealed", [](tarn_gpt_image *) {}, 512, 1, 1},
        {"header longer than held", [](tarn_gpt_image *) {}, 91, 0, 1},
        {"a header byte changed", [](tarn_gpt_image *i) { i->Head.EfiBackupLBA++; }, 512, 0, 1},
        {"an entry byte changed", [](tarn_gpt_image *i) { i->Entries[5].Attr = 1; }, 512, 1, 0},
        {"short header, resealed",
         [](tarn_gpt_image *i) {
             // The CRC over 91 bytes is right after the reseal, yet a header must cover at least
             // its 92 defined bytes.
             i->Head.Length = 91;
             tarn_gpt_header_seal(&i->Head);
         },
         512, 0, 1},
        {"no entries, resealed",
         [](tarn_gpt_image *i) {
             // The CRC of nothing is 0, so a stored 0 would match. The check has to refuse an
             // empty array by its length.
             i->Head.PartTblTotNum = 0;
             i->Head.PartTblCrc = 0;
             tarn_gpt_header_seal(&i->Head);
         },
         512, 1, 0},
        {"more entries than held, resealed",
         [](tarn_gpt_image *i) {
             // 129 * 128 = 16512 bytes, more than the 16384 held.
             i->Head.PartTblTotNum = 129;
             tarn_gpt_header_seal(&i->Head);
         },
         512, 1, 0},
        {"a sector of zeros", [](tarn_gpt_image *i) { memset(i, 0, sizeof(*i)); }, 512, 0, 0},
    };
    for (const crc_case &c : cases) {
        static tarn_gpt_image img;
        // The image is static and keeps the changes of the previous case, so it is built anew for
        // each one.
        memset(&img, 0, sizeof(img));
        memcpy(img.Head.Signature, "EFI PART", 8);
        img.Head.Length = 92;
        img.Head.PartTblTotNum = 128;
        img.Head.PartTblEntryLen = 128;
        memcpy(img.Entries[0].PartType, TARN_GPT_BASIC_DATA_GUID, 16);
        tarn_gpt_seal(&img);
        c.change(&img);
        // The CRC is computed with its own field taken as zero. Comparing it afterwards shows that
        // the checks do not leave the field altered in the caller's header.
        uint32_t crc_before = img.Head.Crc;
        EXPECT_EQ(tarn_gpt_header_crc_ok(&img.Head, c.header_held), c.header_ok) << c.what;
        EXPECT_EQ(tarn_gpt_entries_crc_ok(&img.Head, img.Entries, sizeof(img.Entries)), c.entries_ok) << c.what;
        EXPECT_EQ(img.Head.Crc, crc_before) << c.what << ": the check changed the header";
    }
}

TEST(GptPartName, WidensAndCuts)
{
    uint8_t name[72];
    // A filler that is not zero shows units the function fails to clear behind the name.
    memset(name, 0xAB, sizeof(name));
    tarnwick_fill_gpt_partname(name, TARN_PART2_NAME);
    const char *expect = "RODAVEZ";
    for (int i = 0; i < 36; i++) {
        uint16_t unit = static_cast<uint16_t>(name[2 * i] | (name[2 * i + 1] << 8));
        EXPECT_EQ(unit, i < 7 ? static_cast<uint16_t>(expect[i]) : 0) << "unit " << i;
    }
    // 36 units fit. The y at index 35 lands in bytes 70 and 71, so a full name has no terminator.
    std::string forty(40, 'x');
    forty[35] = 'y';
    tarnwick_fill_gpt_partname(name, forty.c_str());
    EXPECT_EQ(name[70], 'y');
    EXPECT_EQ(name[71], 0);
}

TEST(GptSeal, HeaderAndEntriesAndBackup)
{
    static tarn_gpt_image img;
    memset(&img, 0, sizeof(img));
    memcpy(img.Head.Signature, "EFI PART", 8);
    img.Head.Version = 0x00010000;
    img.Head.Length = 92;
    img.Head.EfiStartLBA = 1;
    img.Head.EfiBackupLBA = 999999;
    img.Head.PartTblStartLBA = 2;
    img.Head.PartTblTotNum = 128;
    img.Head.PartTblEntryLen = 128;
    memcpy(img.Entries[0].PartType, TARN_GPT_BASIC_DATA_GUID, 16);
    tarn_gpt_seal(&img);
    EXPECT_EQ(img.Head.PartTblCrc, tarn_crc32(img.Entries, 16384));
    tarn_gpt_header h = img.Head;
    uint32_t crc = h.Crc;
    h.Crc = 0;
    EXPECT_EQ(crc, tarn_crc32(&h, 92));

    tarn_gpt_header backup;
    tarn_gpt_derive_backup(&img.Head, &backup);
    EXPECT_EQ(backup.EfiStartLBA, 999999u);
    EXPECT_EQ(backup.EfiBackupLBA, 1u);
    // 128 entries of 128 bytes fill 32 sectors, which lie directly in front of the backup header.
    EXPECT_EQ(backup.PartTblStartLBA, 999999u - 32);
    // Both copies share the same entries and thus their CRC, while the header's own CRC is new
    // because its LBA fields changed.
    EXPECT_EQ(backup.PartTblCrc, img.Head.PartTblCrc);
    tarn_gpt_header b2 = backup;
    b2.Crc = 0;
    EXPECT_EQ(backup.Crc, tarn_crc32(&b2, 92));

    tarn_gpt_header zero_len = img.Head;
    zero_len.Length = 0;
    tarn_gpt_header_seal(&zero_len);
    EXPECT_EQ(zero_len.Crc, 0u);
}

TEST(Chs, PackingAndConversion)
{
    uint16_t w = tarn_chs_pack(33, 4);
    // 4 * 64 + 33 = 289 = 0x0121: the cylinder sits above a six-bit sector number. It has ten
    // bits, so 1029 wraps to 5 below.
    EXPECT_EQ(w, 0x0121);
    uint8_t bytes[2];
    memcpy(bytes, &w, 2);
    EXPECT_EQ(bytes[0], 0x21);
    EXPECT_EQ(bytes[1], 0x01);
    EXPECT_EQ(tarn_chs_word_sector(w), 33u);
    EXPECT_EQ(tarn_chs_word_cylinder(w), 4u);
    EXPECT_EQ(tarn_chs_pack(1, 1024 + 5), tarn_chs_pack(1, 5));

    // Cylinders and heads count from 0, sectors from 1, with 63 sectors per track. The last row is
    // the first sector of cylinder 1: 63 * 255 = 16065.
    struct { uint64_t lba; uint32_t heads; uint32_t c, h, s; } cases[] = {
        {0, 255, 0, 0, 1},
        {62, 255, 0, 0, 63},
        {63, 255, 0, 1, 1},
        {2048, 255, 0, 32, 33},
        {63 * 255, 255, 1, 0, 1},
    };
    for (const auto &c : cases) {
        tarn_chs chs = tarn_lba_to_chs(c.lba, c.heads);
        EXPECT_EQ(chs.cylinder, c.c) << "lba " << c.lba;
        EXPECT_EQ(chs.head, c.h) << "lba " << c.lba;
        EXPECT_EQ(chs.sector, c.s) << "lba " << c.lba;
    }
}

TEST(ProtectiveEntry, SizeLimit)
{
    tarn_mbr_entry e;
    tarn_fill_protective_entry(&e, 1000);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&e);
    const uint8_t expect_head[8] = {0x00, 0x00, 0x01, 0x00, 0xEE, 0xFE, 0xFF, 0xFF};
    EXPECT_EQ(memcmp(b, expect_head, 8), 0);
    EXPECT_EQ(e.StartSectorId, 1u);
    EXPECT_EQ(e.SectorCount, 999u);
    // The entry covers the disk without sector 0. 2^32 sectors give 0xFFFFFFFF, which just fits;
    // one more would wrap to 0 and is held at the maximum instead.
    tarn_fill_protective_entry(&e, (1ull << 32));
    EXPECT_EQ(e.SectorCount, 0xFFFFFFFFu);
    tarn_fill_protective_entry(&e, (1ull << 32) + 1);
    EXPECT_EQ(e.SectorCount, 0xFFFFFFFFu);
}
