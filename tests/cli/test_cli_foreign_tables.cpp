// Tables tarncli did not make: a hybrid ISO written over a Tarnwick disk (its own valid GPT of 248
// entries in front, Tarnwick's old backup still at the end), a 4Kn disk, and partitions in the first
// MiB where the boot code of the non-destructive install goes. Each command reads the table the
// disk really has and writes nothing it cannot place.
#include "fat_fixture.h"

using namespace tarn_cli_test;

namespace {

const uint64_t MiB = 1ULL << 20;

std::string digest(const std::string &path)
{
    std::string out;
    tarn_test::run("md5sum < '" + path + "'", &out);
    return out;
}

// A disk of Tarnwick's GPT shape (partition 2 "RODAVEZ", 65536 sectors right behind partition 1,
// a FAT volume with Tarnwick's grub.cfg in it), made by sgdisk with the extra options given; the
// backup table takes the last tail_sectors. The EFI partition starts at *efi_start.
void make_tarnwick_shape(const tarn_test::TempDir &dir, const std::string &img, uint64_t bytes,
                         const std::string &sgdisk_extra, uint64_t tail_sectors, uint64_t *efi_start)
{
    uint64_t sectors = bytes / 512;
    uint64_t start2 = sectors - tail_sectors - 65536;
    *efi_start = start2;
    ASSERT_TRUE(tarn_test::make_sparse_file(img, bytes));
    sh("sgdisk -a 1 " + sgdisk_extra + " -n 1:2048:" + std::to_string(start2 - 1) + " -c 1:Tarnwick -n 2:" +
       std::to_string(start2) + ":" + std::to_string(start2 + 65535) + " -c 2:RODAVEZ '" + img + "'");
    std::string vol = dir.file("efi.img");
    make_fat_volume(vol, 32768, 16);
    fat_mkdir(vol, "/grub");
    fat_put_text(vol, "/grub/grub.cfg", "TARNWICK_VERSION=\"1.0.7\"\n", dir.path());
    sh("dd if='" + vol + "' of='" + img + "' bs=512 seek=" + std::to_string(start2) + " conv=notrunc status=none");
}

// The Tarnwick shape, then an ISO that xorriso made with its own GPT written over its head, as dd
// does.
void make_iso_over_tarnwick(const tarn_test::TempDir &dir, const std::string &img, uint64_t bytes, uint64_t *efi_start)
{
    make_tarnwick_shape(dir, img, bytes, "-A 2:set:63", 33, efi_start);

    std::string root = dir.file("isoroot");
    std::string small = dir.file("small-efi.img");
    sh("mkdir -p '" + root + "' && echo hello > '" + root + "/a.txt'");
    make_fat_volume(small, 2048, 12);
    sh("xorriso -as mkisofs -quiet -o '" + dir.file("hybrid.iso") + "' -R -J -append_partition 2 0xef '" + small +
       "' -appended_part_as_gpt '" + root + "' 2>&1");
    sh("dd if='" + dir.file("hybrid.iso") + "' of='" + img + "' conv=notrunc status=none");
}

} // namespace

// The ISO's primary is valid (248 entries, from sector 2): it is the table. The stale backup at the
// end is not used to rebuild a primary, the ISO is not taken for a Tarnwick disk, and no command
// writes a byte.
TEST(ForeignTables, AValidPrimaryOverAStaleTarnwickBackupIsTheTable)
{
    TARN_SKIP_WITHOUT_LOOP();
    for (const char *tool : {"xorriso", "sgdisk", "mkfs.fat", "mcopy"})
        if (!tarn_test::have_tool(tool))
            GTEST_SKIP() << tool << " is not installed";
    tarn_test::TempDir dir;
    std::string img = dir.file("disk.img");
    uint64_t efi_start = 0;
    make_iso_over_tarnwick(dir, img, 128 * MiB, &efi_start);
    std::string before = digest(img);
    tarn_test::LoopDevice loop(img);
    ASSERT_TRUE(loop.ok());
    const std::string dev = loop.path();
    const std::string efi = std::to_string(efi_start);
    struct command_case {
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {"partresize -t " + dev, 0, ""},
        {"partresize -b " + dev, 1, "The primary GPT of " + dev + " is valid; its backup is not used"},
        {"partresize -c " + dev, 3, "its GPT has 248 entries of 128 bytes from sector 2; Tarnwick changes only"},
        {"partresize -p " + dev + " " + efi, 1, "its GPT has 248 entries of 128 bytes from sector 2"},
        {"partresize -g " + dev, 1, "entry array (248 entries of 128 bytes) reaches sector 63, where the boot code goes"},
        {"partresize -s " + dev + " " + efi, 1, "is not a Tarnwick disk"},
        {"gpt -f " + dev, 0, ""},
    };
    for (const command_case &c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        EXPECT_EQ(tarncli(c.args, &out), c.status) << out;
        expect_contains(out, c.message);
        EXPECT_EQ(digest(img), before) << "the disk was written";
    }
}

// Tarnwick's partitions in a GPT of 256 entries (sgdisk --resize-table): no table an install
// writes. gpt -f would rewrite it as one of 128 entries, breaking both copies; partresize -s takes
// its EFI partition for no Tarnwick one. Neither writes.
TEST(ForeignTables, TarnwickPartitionsInATableOfAnotherShapeAreNotChanged)
{
    TARN_SKIP_WITHOUT_LOOP();
    for (const char *tool : {"sgdisk", "mkfs.fat", "mcopy"})
        if (!tarn_test::have_tool(tool))
            GTEST_SKIP() << tool << " is not installed";
    tarn_test::TempDir dir;
    std::string img = dir.file("disk.img");
    uint64_t efi_start = 0;
    make_tarnwick_shape(dir, img, 128 * MiB, "--resize-table=256", 65, &efi_start);
    std::string before = digest(img);
    tarn_test::LoopDevice loop(img);
    ASSERT_TRUE(loop.ok());
    const std::string dev = loop.path();
    const char *shape = "its GPT has 256 entries of 128 bytes from sector 2";
    struct command_case {
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {"gpt -f " + dev, 1, "The GPT of " + dev + " is not changed: " + shape},
        {"partresize -s " + dev + " " + std::to_string(efi_start), 1, dev + " is not a Tarnwick disk (" + shape},
    };
    for (const command_case &c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        EXPECT_EQ(tarncli(c.args, &out), c.status) << out;
        expect_contains(out, c.message);
        EXPECT_EQ(digest(img), before) << "the disk was written";
    }
}

// A GPT disk of 4096-byte sectors: LBA 1 is at byte 4096, so it is a GPT disk and not an MBR disk
// whose protective entry could be changed into a hybrid; and Tarnwick's layout (512-byte sectors
// in front of partition 1, a 512-byte-sector EFI image) is refused on it before anything is written.
TEST(ForeignTables, FourKnGptIsReadInItsOwnSectorsAndRefused)
{
    TARN_SKIP_WITHOUT_LOOP();
    if (!tarn_test::have_tool("sgdisk"))
        GTEST_SKIP() << "sgdisk is not installed";
    tarn_test::TempDir dir;
    std::string img = dir.file("disk.img");
    ASSERT_TRUE(tarn_test::make_sparse_file(img, 64 * MiB));
    tarn_test::LoopDevice loop(img, "--sector-size 4096");
    ASSERT_TRUE(loop.ok());
    std::string ss;
    tarn_test::run("blockdev --getss " + loop.path(), &ss);
    if (ss != "4096\n")
        GTEST_SKIP() << "the loop device did not take 4096-byte sectors: " << ss;
    const std::string dev = loop.path();
    // Partition 1 from 1 MiB (sector 256) over 20 MiB; the EFI partition would go behind it.
    sh("sgdisk -n 1:256:+20M " + dev);
    std::string before = digest(img);
    const char *refusal = "the disk has 4096-byte sectors; Tarnwick works only on disks of 512-byte sectors";
    struct command_case {
        std::string args;
        int status;
        const char *message;
    } cases[] = {
        {"partresize -t " + dev, 0, ""},
        {"partresize -c " + dev, 3, refusal},
        {"partresize -p " + dev + " 5376", 1, refusal},
        {"partresize -p " + dev + " 43008", 1, refusal},
        {"partresize -g " + dev, 1, refusal},
        {"gpt -f " + dev, 0, ""},
    };
    for (const command_case &c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        EXPECT_EQ(tarncli(c.args, &out), c.status) << out;
        expect_contains(out, c.message);
        EXPECT_EQ(digest(img), before) << "the disk was written";
    }
    std::string out;
    EXPECT_EQ(tarn_test::run("sgdisk -v " + dev, &out), 0) << out;
    expect_contains(out, "No problems found.");
}

// The boot code of the non-destructive install covers sectors 34 to 2047 behind a GPT and 1 to 2047
// behind an MBR: a partition there (or a GPT entry array that reaches there) is named by -g, and
// -p does not make such a disk half a Tarnwick disk. A table that leaves the sectors free passes.
TEST(ForeignTables, PartitionsWhereTheBootCodeGoesAreNamed)
{
    TARN_SKIP_WITHOUT_LOOP();
    for (const char *tool : {"sgdisk", "sfdisk"})
        if (!tarn_test::have_tool(tool))
            GTEST_SKIP() << tool << " is not installed";
    const uint64_t bytes = 128 * MiB;
    struct gap_case {
        const char *name;
        bool gpt;
        const char *table; // sgdisk arguments or sfdisk script
        int status;
        const char *message;
    } cases[] = {
        {"gpt free", true, "-n 1:2048:+20M", 0, "Sectors 34 to 2047 of "},
        {"gpt partition in the gap", true, "-n 1:2048:+20M -n 2:100:1999", 1,
         "partition 2 (sectors 100 to 1999) lies in the first MiB of the disk, where the boot code goes (sectors 34 "
         "to 2047)"},
        {"gpt entry array of 256 entries", true, "--resize-table=256 -n 1:2048:+20M", 1,
         "entry array (256 entries of 128 bytes) reaches sector 65"},
        {"mbr free", false, "start=2048, size=40960, type=7\\n", 0, "Sectors 1 to 2047 of "},
        {"mbr partition at 63", false, "start=2048, size=40960, type=7\\nstart=63, size=1985, type=83\\n", 1,
         "partition 2 (sectors 63 to 2047) lies in the first MiB of the disk, where the boot code goes (sectors 1 to "
         "2047)"},
    };
    for (const gap_case &c : cases) {
        SCOPED_TRACE(c.name);
        tarn_test::TempDir dir;
        std::string img = dir.file("disk.img");
        ASSERT_TRUE(tarn_test::make_sparse_file(img, bytes));
        if (c.gpt)
            sh("sgdisk -a 1 " + std::string(c.table) + " '" + img + "'");
        else
            sh("printf '" + std::string(c.table) + "' | sfdisk -q '" + img + "'");
        tarn_test::LoopDevice loop(img);
        ASSERT_TRUE(loop.ok());
        std::string out;
        EXPECT_EQ(tarncli("partresize -g " + loop.path(), &out), c.status) << out;
        expect_contains(out, c.message);
        if (c.status == 0)
            continue;
        // Partition 1 ends at 43007; the EFI partition would fit behind it.
        std::vector<uint8_t> before = disk_tables(img, bytes);
        EXPECT_EQ(tarncli("partresize -p " + loop.path() + " 43008", &out), 1) << out;
        expect_contains(out, "###[FAIL]");
        EXPECT_EQ(disk_tables(img, bytes), before) << "tables changed";
    }
}

// A protective MBR whose GPT header is gone (LBA 1 zeroed): no GPT is found, and the MBR with its
// 0xEE entry is not changed into a hybrid of both.
TEST(ForeignTables, ProtectiveMbrWithoutItsGptIsNotMadeAHybrid)
{
    TARN_SKIP_WITHOUT_LOOP();
    if (!tarn_test::have_tool("sgdisk"))
        GTEST_SKIP() << "sgdisk is not installed";
    tarn_test::TempDir dir;
    std::string img = dir.file("disk.img");
    ASSERT_TRUE(tarn_test::make_sparse_file(img, 128 * MiB));
    sh("sgdisk -a 1 -n 1:2048:43007 '" + img + "' && dd if=/dev/zero of='" + img +
       "' bs=512 seek=1 count=1 conv=notrunc status=none");
    std::string before = digest(img);
    tarn_test::LoopDevice loop(img);
    ASSERT_TRUE(loop.ok());
    std::string out;
    EXPECT_EQ(tarncli("partresize -t " + loop.path(), &out), 1) << out;
    EXPECT_EQ(tarncli("partresize -p " + loop.path() + " 43008", &out), 1) << out;
    expect_contains(out, "has a protective MBR (partition 1 of type 0xee) but no GPT was found behind it; nothing "
                         "written");
    EXPECT_EQ(tarncli("partresize -c " + loop.path(), &out), 3) << out; // the check failed
    expect_contains(out, "has a protective MBR");
    EXPECT_EQ(digest(img), before) << "the disk was written";
}
