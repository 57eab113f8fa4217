// partresize -t, -c and -p on loop devices over image files whose tables sgdisk and sfdisk made.
// "-p" must leave tables that sgdisk -v and sfdisk -d accept, and must refuse a sector that would
// damage a partition (partition 1 included: it keeps every sector) before writing anything.
#include "cli_test_util.h"

using tarn_cli_test::disk_tables;
using tarn_cli_test::expect_contains;
using tarn_cli_test::expect_gpt_clean;
using tarn_cli_test::read_at;
using tarn_cli_test::sh;
using tarn_cli_test::tarncli;

namespace {

const uint64_t MiB = 1ULL << 20;
const uint64_t GiB = 1ULL << 30;

// The script becomes printf's format string, so the "\\n" in the callers' literals reaches the
// shell as backslash-n and turns into a line break there; a percent sign in a script would be read
// as a conversion. The ASSERT needs a void function, and on failure it leaves this helper but not
// the calling test.
void make_mbr_disk(const std::string &img, uint64_t bytes, const std::string &sfdisk_script)
{
    ASSERT_TRUE(tarn_test::make_sparse_file(img, bytes));
    sh("printf '" + sfdisk_script + "' | sfdisk -q '" + img + "'");
}

// "-a 1" turns off sgdisk's rounding to 1 MiB boundaries, so partitions land on the exact sectors
// asked for, such as 34 or 300000, and a start of 0 follows directly on the partition before it.
void make_gpt_disk(const std::string &img, uint64_t bytes, const std::string &sgdisk_args)
{
    ASSERT_TRUE(tarn_test::make_sparse_file(img, bytes));
    sh("sgdisk -a 1 " + sgdisk_args + " '" + img + "'");
}

// Runs "tarncli partresize <mode> <loop device of img> <rest>".
int partresize_on_loop(const std::string &img, const std::string &mode, const std::string &rest, std::string *out)
{
    // The device object ends with this function, so callers look at the image file itself once the
    // command is over.
    tarn_test::LoopDevice loop(img);
    EXPECT_TRUE(loop.ok()) << "losetup failed for " << img;
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
    // above and the function leaves by hand. No caller expects status -1, so its own check fails
    // too.
    if (!loop.ok())
        return -1;
    return tarncli("partresize " + mode + " " + loop.path() + " " + rest, out);
}

// sfdisk pads its columns; squeezing runs of blanks to one lets the expected lines be written
// without counting spaces.
std::string sfdisk_dump(const std::string &img)
{
    std::string out;
    EXPECT_EQ(tarn_test::run("sfdisk -d '" + img + "' | tr -s ' '", &out), 0) << out;
    return out;
}

// The partition number is used for the query but is not part of what sgdisk prints, so the text
// for an entry can be compared whole before and after it moves to another number.
std::string sgdisk_info(const std::string &img, int part)
{
    std::string out;
    EXPECT_EQ(tarn_test::run("sgdisk -i " + std::to_string(part) + " '" + img + "'", &out), 0) << out;
    return out;
}

} // namespace

// Status 0 means GPT and 1 means anything else, be it an MBR or no table at all. This mode is run
// on plain image files, so the test needs no loop device.
TEST(PartresizeStyle, GptOrNot)
{
    tarn_test::TempDir dir;
    std::string gpt = dir.file("gpt.img");
    std::string mbr = dir.file("mbr.img");
    std::string blank = dir.file("blank.img");
    make_gpt_disk(gpt, 64 * MiB, "-n 1:2048:+8M");
    make_mbr_disk(mbr, 64 * MiB, "start=2048, size=16384, type=7\\n");
    // 1024 bytes are just the two sectors where an MBR and a GPT header would stand, both zero.
    ASSERT_TRUE(tarn_test::make_sparse_file(blank, 1024));
    std::string out;
    EXPECT_EQ(tarncli("partresize -t " + gpt, &out), 0) << out;
    EXPECT_EQ(tarncli("partresize -t " + mbr, &out), 1) << out;
    EXPECT_EQ(tarncli("partresize -t " + blank, &out), 1) << out;
    EXPECT_EQ(out, "");
}

TEST(PartresizeCheck, RoomBehindPartitionOne)
{
    TARN_SKIP_WITHOUT_LOOP();
    struct check_case {
        const char *name;
        bool gpt;
        const char *table; // sfdisk script or sgdisk arguments
        int status;
        const char *output;
        void (*damage)(const std::string &img); // applied after the table is made, or none
    } cases[] = {
        {"mbr enough", false, "start=2048, size=10000000, type=7\\nstart=20000000, size=1000000, type=83\\n", 1,
         "MBR Part1 SectorStart:2048 SectorCount:10000000\nMBR Part2 SectorStart:20000000 SectorCount:1000000\n"
         "DiskSize:12884901888 NextPartStart:10240000000(LBA:20000000) Index:1\n"
         "Valid partition table (MBR): Valid partition count:2\n"
         "Partition 1 start at: 1048576 1024KB, end:5121048576, NextPartStart:10240000000\n"
         "Free space after partition 1 (5118951424) is enough for RODAVEZ part\n", nullptr},
        {"mbr start 63", false, "start=63, size=10000000, type=7\\nstart=20000000, size=1000000, type=83\\n", 3,
         "###[FAIL] Partition 1 is not start at 1MB\n", nullptr},
        {"mbr 16 MiB gap", false, "start=2048, size=9967232, type=7\\nstart=10002048, size=1000000, type=83\\n", 2,
         "The free space after partition 1 is not enough\n", nullptr},
        {"mbr no gap", false, "start=2048, size=10000000, type=7\\nstart=10002048, size=1000000, type=83\\n", 2,
         "There is no free space after partition 1\n", nullptr},
        {"mbr last partition", false, "start=2048, size=10000000, type=7\\n", 1,
         "NextPartStart:12884901888(LBA:25165824) Index:-1\n", nullptr},
        {"mbr four used", false,
         "start=2048, size=2048, type=7\\nstart=4096, size=2048\\nstart=6144, size=2048\\nstart=8192, size=2048\\n", 3,
         "###[FAIL] 4 MBR partition tables are all used.\n", nullptr},
        {"mbr partition 1 free", false, "2: start=2048, size=2048, type=7\\n", 3,
         "###[FAIL] MBR Partition 1 is invalid\n", nullptr},
        {"gpt enough", true, "-n 1:2048:+1G -n 2:8388608:+1G", 1,
         "GPT Part1 StartLBA:2048 LastLBA:2099199\nGPT Part2 StartLBA:8388608 LastLBA:10485759\n"
         "DiskSize:12884901888 NextPartStart:4294967296(LBA:8388608) Index:1\n"
         "Valid partition table (GPT): Valid partition count:2\n", nullptr},
        {"gpt partition in front", true, "-n 1:2048:+1G -n 2:34:2047", 2,
         "The free space after partition 1 is not enough\n", nullptr},
        // Tables that cannot be trusted give no answer but failure, however they were sealed.
        {"gpt partition 1 end wraps", true, "-n 1:2048:+1G -n 2:8388608:+1G", 3,
         "###[FAIL] The primary GPT is not valid (", [](const std::string &img) {
             tarn_cli_test::write_u64_at(img, 1024 + 40, UINT64_MAX);
             tarn_cli_test::gpt_reseal(img, 1);
         }},
        {"gpt partition 1 ends before its start", true, "-n 1:2048:+1G -n 2:8388608:+1G", 3,
         "###[FAIL] The primary GPT is not valid (", [](const std::string &img) {
             tarn_cli_test::write_u64_at(img, 1024 + 40, 1000);
             tarn_cli_test::gpt_reseal(img, 1);
         }},
        {"gpt header CRC", true, "-n 1:2048:+1G -n 2:8388608:+1G", 3,
         "###[FAIL] The primary GPT is not valid (header CRC mismatch)\n", [](const std::string &img) {
             uint8_t b = read_at(img, 512 + 16, 1).at(0) ^ 0x5A;
             ASSERT_TRUE(tarn_cli_test::write_at(img, 512 + 16, &b, 1));
         }},
    };
    for (const check_case &c : cases) {
        SCOPED_TRACE(c.name);
        tarn_test::TempDir dir;
        std::string img = dir.file("disk.img");
        if (c.gpt)
            make_gpt_disk(img, 12 * GiB, c.table);
        else
            make_mbr_disk(img, 12 * GiB, c.table);
        if (c.damage != nullptr)
            c.damage(img);
        std::string out;
        EXPECT_EQ(partresize_on_loop(img, "-c", "", &out), c.status) << out;
        expect_contains(out, c.output);
    }
}

TEST(PartresizeAdd, GptInsertsEfiPartitionAsSecond)
{
    TARN_SKIP_WITHOUT_LOOP();
    tarn_test::TempDir dir;
    std::string img = dir.file("disk.img");
    make_gpt_disk(img, 256 * MiB, "-n 1:2048:+100M -n 2:300000:+20M -c 2:second -n 3:0:+20M -c 3:third");
    std::string before2 = sgdisk_info(img, 2);
    std::string out;
    ASSERT_EQ(partresize_on_loop(img, "-p", "206848", &out), 0) << out;
    EXPECT_EQ(out, "Move GPT partition table 3 --> 4\nMove GPT partition table 2 --> 3\n"
                   "pGPT->Head.EfiStartLBA=1\npGPT->Head.EfiBackupLBA=524287\n"
                   "GPT update partition table success.\n");
    expect_gpt_clean(img);
    std::string p1 = sgdisk_info(img, 1);
    std::string p2 = sgdisk_info(img, 2);
    expect_contains(p1, "First sector: 2048 ");
    expect_contains(p1, "Last sector: 206847 ");
    expect_contains(p2, "Partition GUID code: EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    expect_contains(p2, "First sector: 206848 ");
    expect_contains(p2, "Last sector: 272383 ");
    expect_contains(p2, "Attribute flags: 8000000000000000");
    expect_contains(p2, "Partition name: 'RODAVEZ'");
    EXPECT_EQ(sgdisk_info(img, 3), before2);
    expect_contains(sgdisk_info(img, 4), "Partition name: 'third'");
}

TEST(PartresizeAdd, GptRefusesHarmfulSector)
{
    TARN_SKIP_WITHOUT_LOOP();
    const uint64_t bytes = 256 * MiB;
    tarn_test::TempDir dir;
    std::string pristine = dir.file("pristine.img");
    // Partition 2 at 300000-340959, partition 3 at 340960-381919, usable area up to 524254.
    make_gpt_disk(pristine, bytes, "-n 1:2048:+100M -n 2:300000:+20M -n 3:0:+20M");
    struct refuse_case {
        const char *name;
        const char *sector;
        uint64_t damage_offset; // a byte of the primary table to flip first, 0 for none
    } cases[] = {
        {"at partition 1 start", "2048", 0},
        {"before partition 1", "1000", 0},
        {"inside partition 1, which would be cut short", "150000", 0},
        {"overlaps partition 2", "280000", 0},
        {"past usable area", "500000", 0},
        {"partition 1 would grow over 2 and 3", "400000", 0},
        {"entry array damaged", "150000", 1024 + 5 * 128 + 60},
    };
    for (const refuse_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string img = dir.file("disk.img");
        sh("cp --sparse=always '" + pristine + "' '" + img + "'");
        if (c.damage_offset != 0) {
            uint8_t b = static_cast<uint8_t>(read_at(img, c.damage_offset, 1).at(0) ^ 0x5A);
            ASSERT_TRUE(tarn_cli_test::write_at(img, c.damage_offset, &b, 1));
        }
        std::vector<uint8_t> before = disk_tables(img, bytes);
        std::string out;
        EXPECT_EQ(partresize_on_loop(img, "-p", c.sector, &out), 1) << out;
        expect_contains(out, "###[FAIL]");
        EXPECT_EQ(disk_tables(img, bytes), before) << "tables changed";
    }
}

TEST(PartresizeAdd, MbrInsertsEfiPartitionAsSecond)
{
    TARN_SKIP_WITHOUT_LOOP();
    struct mbr_case {
        const char *name;
        uint64_t bytes;
        const char *table;
        const char *sector;
        const char *moves;
        std::vector<std::string> dump; // lines of sfdisk -d, blanks squeezed
        uint8_t chs[6];                 // start head, start word, end head, end word (bytes as stored)
    } cases[] = {
        {"512 MiB, 32 heads, two moves", 512 * MiB,
         "start=2048, size=297952, type=7\\nstart=600000, size=100000, type=83\\nstart=800000, size=100000, type=83\\n",
         "300000", "Move MBR partition table 3 --> 4\nMove MBR partition table 2 --> 3\n",
         {"1 : start= 2048, size= 297952, type=7, bootable", "2 : start= 300000, size= 65536, type=ef",
          "3 : start= 600000, size= 100000, type=83", "4 : start= 800000, size= 100000, type=83"},
         {25, 0x3A, 0x25, 10, 0x4A, 0x2D}},
        {"16 GiB, 255 heads", 16 * GiB, "start=2048, size=19997952, type=7\\n", "20000000", "",
         {"1 : start= 2048, size= 19997952, type=7, bootable", "2 : start= 20000000, size= 65536, type=ef"},
         {240, 0x15, 0x37, 5, 0x64, 0x38}},
        {"partition 1 not at 2048", 512 * MiB, "start=4096, size=295904, type=7\\n", "300000", "",
         {"1 : start= 4096, size= 295904, type=7, bootable", "2 : start= 300000, size= 65536, type=ef"},
         {25, 0x3A, 0x25, 10, 0x4A, 0x2D}},
    };
    for (const mbr_case &c : cases) {
        SCOPED_TRACE(c.name);
        tarn_test::TempDir dir;
        std::string img = dir.file("disk.img");
        make_mbr_disk(img, c.bytes, c.table);
        std::string out;
        ASSERT_EQ(partresize_on_loop(img, "-p", c.sector, &out), 0) << out;
        EXPECT_EQ(out, std::string(c.moves) + "MBR update partition table success.\n");
        std::string dump = sfdisk_dump(img);
        for (const std::string &line : c.dump)
            expect_contains(dump, img + line);
        std::vector<uint8_t> entry = read_at(img, 446 + 16, 16);
        ASSERT_EQ(entry.size(), 16u);
        const uint8_t got[6] = {entry[1], entry[2], entry[3], entry[5], entry[6], entry[7]};
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(got[i], c.chs[i]) << "CHS byte " << i;
    }
}

TEST(PartresizeAdd, MbrRefusesHarmfulSector)
{
    TARN_SKIP_WITHOUT_LOOP();
    const uint64_t bytes = 512 * MiB;
    tarn_test::TempDir dir;
    std::string pristine = dir.file("pristine.img");
    make_mbr_disk(pristine, bytes,
                  "start=2048, size=400000, type=7\\nstart=600000, size=100000, type=83\\n"
                  "start=800000, size=100000, type=83\\n");
    std::string full = dir.file("full.img");
    make_mbr_disk(full, bytes,
                  "start=2048, size=2048, type=7\\nstart=600000, size=2048\\nstart=700000, size=2048\\n"
                  "start=800000, size=2048\\n");
    struct refuse_case {
        const char *name;
        const std::string *source;
        const char *sector;
        const char *message;
    } cases[] = {
        {"at partition 1 start", &pristine, "2048", "###[FAIL] Sector 2048 is not behind the start of partition 1"},
        {"zero", &pristine, "0", "###[FAIL] Sector 0 is not behind"},
        {"inside partition 1, which would be cut short", &pristine, "300000",
         "###[FAIL] Sector 300000 lies inside partition 1 (sectors 2048 to 402047): partition 1 would be cut short"},
        {"overlaps partition 2", &pristine, "560000", "###[FAIL] Sectors 560000-625535 overlap partition 2"},
        {"past the disk end", &pristine, "1047576", "###[FAIL] Sectors 1047576-1113111 run past the end"},
        {"partition 1 would grow over 2", &pristine, "950000", "###[FAIL] Partition 1 ending at sector 949999"},
        {"all entries used", &full, "300000", "###[FAIL] Can not find a free MBR partition table.\n"},
    };
    for (const refuse_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string img = dir.file("disk.img");
        sh("cp --sparse=always '" + *c.source + "' '" + img + "'");
        std::vector<uint8_t> before = read_at(img, 0, 512);
        std::string out;
        EXPECT_EQ(partresize_on_loop(img, "-p", c.sector, &out), 1) << out;
        expect_contains(out, c.message);
        EXPECT_EQ(read_at(img, 0, 512), before) << "MBR changed";
    }
}
