// gpt subcommand on image files whose tables sgdisk and sfdisk made: the dump, and the attribute
// fix of the EFI partition in both tables, which must never write into a disk it does not know.
#include "cli_test_util.h"
#include "gpt_image.h"

using tarn_cli_test::expect_gpt_clean;
using tarn_cli_test::le64_at;
using tarn_cli_test::read_at;
using tarn_cli_test::sh;
using tarn_cli_test::tarncli;

namespace {

const uint64_t DISK_BYTES = 64ULL << 20;
const uint64_t LAST_LBA = DISK_BYTES / 512 - 1;
const uint64_t EFI_ATTR = 0x8000000000000000ULL;

// Attribute word of entry index 1 in the primary and in the backup array.
uint64_t primary_attr(const std::string &img)
{
    return le64_at(read_at(img, 2 * 512 + 128, 128), 48);
}
uint64_t backup_attr(const std::string &img)
{
    return le64_at(read_at(img, (LAST_LBA - 32) * 512 + 128, 128), 48);
}

std::vector<uint8_t> tables(const std::string &img)
{
    return tarn_cli_test::disk_tables(img, DISK_BYTES);
}

// A GPT disk with partition 1 "Tarnwick" and partition 2 named as given; sgdisk_extra sets attributes.
void make_gpt_disk(const std::string &img, const std::string &part2_name, const std::string &sgdisk_extra = "")
{
    ASSERT_TRUE(tarn_test::make_sparse_file(img, DISK_BYTES));
    sh("sgdisk -U 01234567-89AB-CDEF-0123-456789ABCDEF -n 1:2048:+20M -t 1:0700 -c 1:Tarnwick -n 2:0:+16M -t 2:0700 -c 2:" +
       part2_name + " " + sgdisk_extra + " '" + img + "'");
}

} // namespace

TEST(GptDump, PrintsTablesAndChecks)
{
    tarn_test::TempDir dir;
    std::string img = dir.file("disk.img");
    make_gpt_disk(img, "RODAVEZ", "-A 2:set:63");
    std::string out;
    ASSERT_EQ(tarncli("gpt -d " + img, &out), 0) << out;
    const char *expected[] = {
        "=========== Partition Table 1 ============\nPartTbl.Active = 0x0\nPartTbl.FsFlag = 0xee\n"
        "PartTbl.StartSectorId = 1\nPartTbl.SectorCount = 131071\nPartTbl.StartHead = 0\n"
        "PartTbl.StartSector = 2\nPartTbl.StartCylinder = 0\nPartTbl.EndHead = 40\n"
        // sgdisk stores C/H/S 8/40/32 for the last sector: bytes 0x20 0x08, which this
        // packing reads as sector 32 and cylinder 8 * 4.
        "PartTbl.EndSector = 32\nPartTbl.EndCylinder = 32\n",
        "=========== Partition Table 4 ============\n",
        "Signature:<EFI PART>\nVersion:<00 00 01 00>\nLength:92\n",
        "EfiStartLBA:1\nEfiBackupLBA:131071\nPartAreaStartLBA:34\nPartAreaEndLBA:131038\n"
        "DiskGuid: 01234567-89ab-cdef-01-23-45-67-89-ab-cd-ef\nPartTblStartLBA:2\nPartTblTotNum:128\n"
        "PartTblEntryLen:128\n",
        "Head CRC Check SUCCESS [",
        "Part Table CRC Check SUCCESS [",
        "=====Part 0=====\nPartType: ebd0a0a2-b9e5-4433-87-c0-68-b6-b7-26-99-c7\nPartGuid: ",
        "StartLBA:2048\nLastLBA:43007\nAttr:0x0\nName:Tarnwick\n=====Part 1=====\n",
        "Attr:0x8000000000000000\nName:RODAVEZ\n",
    };
    for (const char *e : expected)
        EXPECT_NE(out.find(e), std::string::npos) << "missing: " << e << "\nin:\n" << out;
    EXPECT_EQ(out.find("=====Part 2====="), std::string::npos) << out;
    // A dump that cannot reach its reader is a failed command.
    EXPECT_EQ(tarn_test::run("{ " + std::string(TARNCLI_BIN) + " gpt -d " + img + " > /dev/full; }", &out), 1);
    EXPECT_NE(out.find("Failed to write standard output"), std::string::npos) << out;
}

TEST(GptDump, ListingStopsAtFirstEmptyEntry)
{
    tarn_test::TempDir dir;
    std::string img = dir.file("disk.img");
    ASSERT_TRUE(tarn_test::make_sparse_file(img, DISK_BYTES));
    sh("sgdisk -n 1:2048:+1M -n 3:0:+1M '" + img + "'");
    std::string out;
    ASSERT_EQ(tarncli("gpt -d " + img, &out), 0) << out;
    EXPECT_NE(out.find("=====Part 0====="), std::string::npos) << out;
    EXPECT_EQ(out.find("=====Part 2====="), std::string::npos) << out;
}

TEST(GptDump, MbrDiskShowsFailedChecksAndNoPartitions)
{
    tarn_test::TempDir dir;
    std::string img = dir.file("disk.img");
    ASSERT_TRUE(tarn_test::make_sparse_file(img, DISK_BYTES));
    sh("echo 'start=2048, size=20480, type=7' | sfdisk -q '" + img + "'");
    std::vector<uint8_t> before = tables(img);
    std::string out;
    ASSERT_EQ(tarncli("gpt -d " + img, &out), 0) << out;
    EXPECT_NE(out.find("PartTbl.FsFlag = 0x7\nPartTbl.StartSectorId = 2048\nPartTbl.SectorCount = 20480\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("Signature:<>\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Head CRC Check Failed\nPart Table CRC Check Failed\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("=====Part"), std::string::npos) << out;
    EXPECT_EQ(tarncli("gpt -f " + img, &out), 0) << out;
    EXPECT_EQ(tables(img), before);
}

// The dump shows the primary GPT where it lies on the disk: in a 4K-native disk's 4096-byte sectors
// (its header at byte 4096), and entries of the size the header names (256 bytes each here).
TEST(GptDump, ShowsTheTableInTheDisksOwnSectorsAndEntrySize)
{
    TARN_SKIP_WITHOUT_LOOP();
    for (const char *tool : {"sgdisk", "sfdisk", "python3"})
        if (!tarn_test::have_tool(tool))
            GTEST_SKIP() << tool << " is not installed";
    const struct {
        const char *label;
        unsigned sector_bytes;
        unsigned entry_bytes; // 0: sgdisk writes the table on the device
        const char *parts;    // the builder's partitions, in the disk's sectors
        const char *checker;
        std::string expect; // pieces separated by "|", in the order the dump shows them
    } cases[] = {
        {"sgdisk on a 4096-byte-sector disk", 4096, 0, "", "sgdisk -v",
         "Signature:<EFI PART>\nVersion:<00 00 01 00>\nLength:92\n|\nEfiStartLBA:1\nEfiBackupLBA:16383\n"
         "PartAreaStartLBA:6\nPartAreaEndLBA:16378\n|\nPartTblStartLBA:2\nPartTblTotNum:128\nPartTblEntryLen:128\n"
         "|Head CRC Check SUCCESS |Part Table CRC Check SUCCESS |=====Part 0=====\n|StartLBA:256\nLastLBA:5375\n"
         "Attr:0x0\nName:Tarnwick\n=====Part 1=====\n|Name:RODAVEZ\n"},
        {"256-byte entries, 512-byte sectors", 512, 256, "2048:43007:Tarnwick 43008:75775:RODAVEZ", "sfdisk --verify",
         "EfiStartLBA:1\nEfiBackupLBA:131071\nPartAreaStartLBA:66\nPartAreaEndLBA:131006\n|PartTblStartLBA:2\n"
         "PartTblTotNum:128\nPartTblEntryLen:256\n|Head CRC Check SUCCESS |Part Table CRC Check SUCCESS |"
         "=====Part 0=====\n|StartLBA:2048\nLastLBA:43007\nAttr:0x0\nName:Tarnwick\n=====Part 1=====\n|"
         "StartLBA:43008\nLastLBA:75775\nAttr:0x0\nName:RODAVEZ\n"},
        {"256-byte entries, 4096-byte sectors", 4096, 256, "256:5375:Tarnwick 5376:9471:RODAVEZ", "sfdisk --verify",
         "EfiStartLBA:1\nEfiBackupLBA:16383\nPartAreaStartLBA:10\nPartAreaEndLBA:16374\n|PartTblStartLBA:2\n"
         "PartTblTotNum:128\nPartTblEntryLen:256\n|Head CRC Check SUCCESS |Part Table CRC Check SUCCESS |"
         "=====Part 0=====\n|StartLBA:256\nLastLBA:5375\nAttr:0x0\nName:Tarnwick\n=====Part 1=====\n|"
         "StartLBA:5376\nLastLBA:9471\nAttr:0x0\nName:RODAVEZ\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        tarn_test::TempDir dir;
        std::string img = dir.file("disk.img");
        if (c.entry_bytes)
            ASSERT_TRUE(tarn_test::make_gpt_image(img, DISK_BYTES, c.sector_bytes, c.entry_bytes, 128, c.parts));
        else
            ASSERT_TRUE(tarn_test::make_sparse_file(img, DISK_BYTES));
        tarn_test::LoopDevice loop(img, "--sector-size " + std::to_string(c.sector_bytes));
        ASSERT_TRUE(loop.ok());
        std::string ss;
        tarn_test::run("blockdev --getss " + loop.path(), &ss);
        if (ss != std::to_string(c.sector_bytes) + "\n")
            GTEST_SKIP() << "the loop device did not take " << c.sector_bytes << "-byte sectors: " << ss;
        if (!c.entry_bytes)
            sh("sgdisk -n 1:256:+20M -t 1:0700 -c 1:Tarnwick -n 2:0:+16M -t 2:0700 -c 2:RODAVEZ " + loop.path());
        std::string out;
        EXPECT_EQ(tarn_test::run(std::string(c.checker) + " " + loop.path() + " 2>&1", &out), 0) << out;
        ASSERT_EQ(tarncli("gpt -d " + loop.path(), &out), 0) << out;
        size_t at = 0;
        for (size_t from = 0; from <= c.expect.size();) {
            size_t bar = c.expect.find('|', from);
            std::string piece = c.expect.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
            size_t found = out.find(piece, at);
            if (found == std::string::npos) {
                ADD_FAILURE() << "missing, or out of order: " << piece << "\nin:\n" << out;
                break;
            }
            at = found + piece.size();
            from = bar == std::string::npos ? c.expect.size() + 1 : bar + 1;
        }
        EXPECT_EQ(out.find("=====Part 2====="), std::string::npos) << out;
    }
}

TEST(GptFix, SetsEfiAttributeInBothTables)
{
    struct fix_case {
        const char *name;
        const char *part2_name;
        const char *sgdisk_extra;
        uint64_t attr_after;
    } cases[] = {
        {"attr 0", "RODAVEZ", "", EFI_ATTR},
        {"attr bit 0 and 63", "RODAVEZ", "-A 2:set:0 -A 2:set:63", EFI_ATTR},
        {"already right", "RODAVEZ", "-A 2:set:63", EFI_ATTR},
        {"other name", "TARNWICK", "", 0},
    };
    for (const fix_case &c : cases) {
        SCOPED_TRACE(c.name);
        tarn_test::TempDir dir;
        std::string img = dir.file("disk.img");
        make_gpt_disk(img, c.part2_name, c.sgdisk_extra);
        std::vector<uint8_t> before = tables(img);
        std::string out;
        EXPECT_EQ(tarncli("gpt -f " + img, &out), 0);
        EXPECT_EQ(out, "");
        EXPECT_EQ(primary_attr(img), c.attr_after);
        EXPECT_EQ(backup_attr(img), c.attr_after);
        expect_gpt_clean(img);
        if (c.attr_after == 0 || std::string(c.name) == "already right") {
            EXPECT_EQ(tables(img), before) << "disk changed";
        }

        std::vector<uint8_t> after_first = tables(img);
        EXPECT_EQ(tarncli("gpt -f " + img, &out), 0) << out;
        EXPECT_EQ(tables(img), after_first) << "second run changed the disk";
    }
}

// One copy damaged (as a power cut while it was written leaves it): the fix rebuilds it from the
// intact copy, so both tables are whole afterwards; with both copies damaged nothing is written.
TEST(GptFix, RebuildsADamagedCopyFromTheIntactOne)
{
    struct damage_case {
        const char *name;
        uint64_t offset;
        uint8_t byte;
        uint64_t offset2; // a second damage (0: none)
    } cases[] = {
        {"no backup header", LAST_LBA * 512, 0, 0},
        {"backup header CRC", LAST_LBA * 512 + 16, 0x5A, 0},
        {"backup entries", (LAST_LBA - 32) * 512 + 300, 0x5A, 0},
        {"primary header CRC", 512 + 16, 0x5A, 0},
        {"primary entries", 1024 + 300, 0x5A, 0},
        {"both headers", 512 + 16, 0x5A, LAST_LBA * 512 + 16},
    };
    tarn_test::TempDir dir;
    std::string pristine = dir.file("pristine.img");
    make_gpt_disk(pristine, "RODAVEZ");
    for (const damage_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string img = dir.file("disk.img");
        sh("cp --sparse=always '" + pristine + "' '" + img + "'");
        for (uint64_t at : {c.offset, c.offset2}) {
            if (at == 0)
                continue;
            if (c.byte == 0) {
                std::vector<uint8_t> zero(512, 0);
                ASSERT_TRUE(tarn_cli_test::write_at(img, at, zero.data(), zero.size()));
            } else {
                uint8_t b = read_at(img, at, 1).at(0) ^ c.byte;
                ASSERT_TRUE(tarn_cli_test::write_at(img, at, &b, 1));
            }
        }
        std::vector<uint8_t> before = tables(img);
        std::string out;
        if (c.offset2) {
            EXPECT_EQ(tarncli("gpt -f " + img, &out), 1);
            EXPECT_NE(out.find("nothing written"), std::string::npos) << out;
            EXPECT_EQ(tables(img), before);
            continue;
        }
        EXPECT_EQ(tarncli("gpt -f " + img, &out), 0) << out;
        EXPECT_NE(out.find("Rebuilding the damaged"), std::string::npos) << out;
        expect_gpt_clean(img);
        EXPECT_EQ(primary_attr(img), 0x8000000000000000ULL);
        EXPECT_EQ(backup_attr(img), 0x8000000000000000ULL);
    }
}

// A backup table that is intact on its own but does not belong with the primary one is no
// backup of this disk: the fix writes nothing.
TEST(GptFix, WritesNothingForHeadersThatDoNotBelongTogether)
{
    struct pair_case {
        const char *name;
        void (*damage)(const std::string &img, const std::string &other);
        const char *message;
    } cases[] = {
        {"backup of another disk",
         [](const std::string &img, const std::string &other) {
             std::vector<uint8_t> tail = read_at(other, DISK_BYTES - 16896, 16896);
             ASSERT_TRUE(tarn_cli_test::write_at(img, DISK_BYTES - 16896, tail.data(), tail.size()));
         },
         "belongs to another disk"},
        {"primary names another backup place",
         [](const std::string &img, const std::string &) {
             tarn_cli_test::write_u64_at(img, 512 + 32, LAST_LBA - 1);
             tarn_cli_test::gpt_reseal(img, 1);
         },
         "do not point at each other"},
        {"backup names another primary place",
         [](const std::string &img, const std::string &) {
             tarn_cli_test::write_u64_at(img, LAST_LBA * 512 + 32, 2);
             tarn_cli_test::gpt_reseal(img, LAST_LBA);
         },
         "do not point at each other"},
    };
    tarn_test::TempDir dir;
    std::string pristine = dir.file("pristine.img");
    std::string other = dir.file("other.img");
    make_gpt_disk(pristine, "RODAVEZ");
    ASSERT_TRUE(tarn_test::make_sparse_file(other, DISK_BYTES));
    sh("sgdisk -U FEDCBA98-7654-3210-0123-456789ABCDEF -n 1:2048:+20M -n 2:0:+16M -c 2:RODAVEZ '" + other + "'");
    for (const pair_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string img = dir.file("disk.img");
        sh("cp --sparse=always '" + pristine + "' '" + img + "'");
        c.damage(img, other);
        std::vector<uint8_t> before = tables(img);
        std::string out;
        EXPECT_EQ(tarncli("gpt -f " + img, &out), 1);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_NE(out.find("nothing written"), std::string::npos) << out;
        EXPECT_EQ(tables(img), before);
    }
}

// Two intact copies of this disk that say different things: sgdisk -v finds them apart, and the
// fix makes the backup the primary's copy again, whether or not the attribute had to change.
TEST(GptFix, RebuildsABackupThatSaysOtherThanThePrimary)
{
    struct differ_case {
        const char *name;
        const char *sgdisk_extra;
        uint64_t backup_offset; // a 64-bit field of the backup header sector or its entries
        uint64_t value;
        const char *message;
    } cases[] = {
        {"partition 1 ends elsewhere, attribute lost", "", (LAST_LBA - 32) * 512 + 40, 30000, "partition entries differ"},
        {"partition 1 ends elsewhere, attribute set", "-A 2:set:63", (LAST_LBA - 32) * 512 + 40, 30000,
         "partition entries differ"},
        {"usable area ends elsewhere", "-A 2:set:63", LAST_LBA * 512 + 48, LAST_LBA - 40, "header fields differ"},
    };
    for (const differ_case &c : cases) {
        SCOPED_TRACE(c.name);
        tarn_test::TempDir dir;
        std::string img = dir.file("disk.img");
        make_gpt_disk(img, "RODAVEZ", c.sgdisk_extra);
        std::vector<uint8_t> primary = read_at(img, 512, 16896);
        tarn_cli_test::write_u64_at(img, c.backup_offset, c.value);
        tarn_cli_test::gpt_reseal(img, LAST_LBA);
        std::string out;
        tarn_test::run("sgdisk -v '" + img + "'", &out);
        ASSERT_EQ(out.find("No problems found."), std::string::npos) << "sgdisk sees no difference:\n" << out;

        EXPECT_EQ(tarncli("gpt -f " + img, &out), 0) << out;
        EXPECT_NE(out.find("differ (" + std::string(c.message) + "), rebuilding the backup from the primary"),
                  std::string::npos)
            << out;
        expect_gpt_clean(img);
        EXPECT_EQ(primary_attr(img), EFI_ATTR);
        EXPECT_EQ(backup_attr(img), EFI_ATTR);
        std::vector<uint8_t> head = read_at(img, 512, 16896);
        EXPECT_EQ(read_at(img, 1024, 16384), read_at(img, (LAST_LBA - 32) * 512, 16384)) << "entries still differ";
        // The primary kept what it said (only the attribute may have been set).
        EXPECT_EQ(le64_at(head, 48), le64_at(primary, 48)) << "usable area of the primary changed";
        EXPECT_EQ(le64_at(head, 512 + 40), le64_at(primary, 512 + 40)) << "partition 1 of the primary changed";

        std::vector<uint8_t> fixed = tables(img);
        EXPECT_EQ(tarncli("gpt -f " + img, &out), 0) << out;
        EXPECT_EQ(out, "");
        EXPECT_EQ(tables(img), fixed) << "second run changed the disk";
    }
}

TEST(GptFix, FailedWriteExitsOne)
{
    tarn_test::TempDir dir;
    std::string img = dir.file("disk.img");
    make_gpt_disk(img, "RODAVEZ");
    // Writes beyond half of the image fail (EFBIG), so the backup table cannot be written; it goes
    // first, so the primary is never touched.
    std::vector<uint8_t> head = read_at(img, 0, 17408);
    std::string out;
    int rc = tarn_test::run("sh -c \"trap '' XFSZ; exec prlimit --fsize=" + std::to_string(DISK_BYTES / 2) + " " +
                                TARNCLI_BIN + " gpt -f " + img + "\"",
                            &out);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("Failed to write 512"), std::string::npos) << out;
    EXPECT_EQ(read_at(img, 0, 17408), head) << "the primary was written before the backup";
}
