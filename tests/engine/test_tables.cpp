// The partition-table library on its own: sector sizes and alignment, and reading a GPT whose
// copies are intact or damaged, with the backup standing in for a damaged primary.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "tables.h"
#include "test_util.h"

TEST(TableGeometry, LogicalSectorDecidesAndAlignmentFollowsThePhysicalSector)
{
    struct {
        uint32_t logical, physical;
        int align_4kb;
        uint32_t align;
        int is4kn;
    } cases[] = {
        {512, 512, 0, 1, 0},   {512, 512, 1, 8, 0},     {512, 4096, 0, 1, 0}, {512, 4096, 1, 8, 0},
        {4096, 512, 1, 8, 1},  {4096, 4096, 1, 8, 1},   {512, 65536, 1, 128, 0},
        {512, 3000, 1, 8, 0}, // not a power of two: ignored
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tarn_table_align_sectors(c.logical, c.physical, c.align_4kb), c.align) << c.logical << "/" << c.physical;
        EXPECT_EQ(tarn_table_is_4kn(c.logical), c.is4kn) << c.logical << "/" << c.physical;
    }
}

TEST(TableRead, BackupStandsInForADamagedPrimary)
{
    const uint64_t size = 80ULL << 20;
    tarn_test::TempDir dir;
    std::string file = dir.file("disk.img");
    uint8_t tmpl[512] = {0};
    auto img = std::make_unique<tarn_gpt_image>();
    memset(img.get(), 0, sizeof(*img));
    tarn_table_build_gpt(size, 0, 8, tmpl, img.get(), nullptr);
    struct {
        const char *name;
        uint64_t flip; // byte flipped after the write (0: none)
        int usable, from_backup;
    } cases[] = {
        {"intact", 0, 1, 0},
        {"primary entries", 1024 + 40, 1, 1},
        {"primary header", 512 + 24, 1, 1},
        {"primary and backup headers", 512 + 24, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(file.c_str());
        ASSERT_TRUE(tarn_test::make_sparse_file(file, size));
        int fd = open(file.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(tarn_table_write_gpt(fd, img.get(), nullptr, 1, nullptr), TARN_TABLE_DONE);
        auto flip = [fd](uint64_t at) {
            uint8_t b = 0;
            ASSERT_EQ(pread(fd, &b, 1, static_cast<off_t>(at)), 1);
            b ^= 0x10;
            ASSERT_EQ(pwrite(fd, &b, 1, static_cast<off_t>(at)), 1);
        };
        if (c.flip)
            flip(c.flip);
        if (c.usable == 0)
            flip(size - 512 + 24);
        auto t = std::make_unique<tarn_table>();
        EXPECT_EQ(tarn_table_read(fd, 0, t.get()), 0);
        close(fd);
        EXPECT_EQ(t->style, 1);
        EXPECT_EQ(t->usable, c.usable);
        EXPECT_EQ(t->from_backup, c.from_backup);
        EXPECT_EQ(t->primary_problem == nullptr, c.flip == 0);
        if (c.usable) {
            EXPECT_EQ(memcmp(&t->table.Head, &img->Head, sizeof(img->Head)), 0);
            EXPECT_EQ(memcmp(t->table.Entries, img->Entries, sizeof(img->Entries)), 0);
        }
    }
}

namespace {

const uint64_t kDiskBytes = 80ULL << 20;
const uint64_t kDiskSectors = kDiskBytes / 512;

// One GPT copy written by hand: its header at own_lba naming other_lba, count entries of len bytes
// at entries_lba, the first 128 bytes of entry i from parts[i], all sealed.
void put_gpt_copy(int fd, uint64_t own_lba, uint64_t other_lba, uint64_t entries_lba, uint32_t count, uint32_t len,
                  const std::vector<tarn_gpt_entry> &parts, uint8_t guid_byte)
{
    std::vector<uint8_t> array(static_cast<size_t>(count) * len, 0);
    for (size_t i = 0; i < parts.size() && i < count; i++)
        memcpy(array.data() + i * len, &parts[i], sizeof(tarn_gpt_entry));
    tarn_gpt_header h;
    memset(&h, 0, sizeof(h));
    memcpy(h.Signature, "EFI PART", 8);
    h.Version = 0x00010000;
    h.Length = 92;
    h.EfiStartLBA = own_lba;
    h.EfiBackupLBA = other_lba;
    h.PartAreaStartLBA = 64;
    h.PartAreaEndLBA = kDiskSectors - 64;
    memset(h.DiskGuid, guid_byte, sizeof(h.DiskGuid));
    h.PartTblStartLBA = entries_lba;
    h.PartTblTotNum = count;
    h.PartTblEntryLen = len;
    h.PartTblCrc = tarn_crc32(array.data(), array.size());
    tarn_gpt_header_seal(&h);
    ASSERT_EQ(pwrite(fd, array.data(), array.size(), static_cast<off_t>(entries_lba * 512)),
              static_cast<ssize_t>(array.size()));
    ASSERT_EQ(pwrite(fd, &h, sizeof(h), static_cast<off_t>(own_lba * 512)), static_cast<ssize_t>(sizeof(h)));
}

tarn_gpt_entry part(uint64_t first, uint64_t last)
{
    tarn_gpt_entry e;
    memset(&e, 0, sizeof(e));
    memcpy(e.PartType, TARN_GPT_BASIC_DATA_GUID, sizeof(e.PartType));
    memset(e.PartGuid, 0x42, sizeof(e.PartGuid));
    e.StartLBA = first;
    e.LastLBA = last;
    return e;
}

// Changes a field of the header sector at lba and seals it again.
void edit_header(int fd, uint64_t lba, void (*edit)(tarn_gpt_header *))
{
    tarn_gpt_header h;
    ASSERT_EQ(pread(fd, &h, sizeof(h), static_cast<off_t>(lba * 512)), static_cast<ssize_t>(sizeof(h)));
    edit(&h);
    tarn_gpt_header_seal(&h);
    ASSERT_EQ(pwrite(fd, &h, sizeof(h), static_cast<off_t>(lba * 512)), static_cast<ssize_t>(sizeof(h)));
}

void flip_byte(int fd, uint64_t at)
{
    uint8_t b = 0;
    ASSERT_EQ(pread(fd, &b, 1, static_cast<off_t>(at)), 1);
    b ^= 0x10;
    ASSERT_EQ(pwrite(fd, &b, 1, static_cast<off_t>(at)), 1);
}

} // namespace

// Over a Tarnwick table (whose backup stays at the end) another tool writes its own primary, as a
// hybrid ISO written with dd does. A valid primary is the table whatever its entry count, entry
// size and entry LBA; the old backup never stands in for it. A backup stands in only for a primary
// that is not valid, and only when it names LBA 1 and belongs to an intact primary header.
TEST(TableRead, AValidPrimaryIsTheTableAndTheBackupStandsInOnlyForItsOwn)
{
    tarn_test::TempDir dir;
    std::string file = dir.file("disk.img");
    uint8_t tmpl[512] = {0};
    auto img = std::make_unique<tarn_gpt_image>();
    memset(img.get(), 0, sizeof(*img));
    tarn_table_build_gpt(kDiskBytes, 0, 8, tmpl, img.get(), nullptr);
    struct read_case {
        const char *name;
        void (*change)(int fd);
        int usable, from_backup, standard;
        uint32_t count, len;
        uint64_t part1_start; // of the table in use
        uint32_t front;       // the first entry starting in the first MiB
    } cases[] = {
        {"tarnwick's own", [](int) {}, 1, 0, 1, 128, 128, 2048, 0},
        {"iso: 248 entries from LBA 2, its backup inside the disk",
         [](int fd) {
             std::vector<tarn_gpt_entry> p = {part(64, 135), part(136, 4231)};
             put_gpt_copy(fd, 1, 8191, 2, 248, 128, p, 0x11);
             put_gpt_copy(fd, 8191, 1, 8191 - 62, 248, 128, p, 0x11);
         },
         1, 0, 0, 248, 128, 64, 1},
        {"4 entries of 256 bytes at LBA 40, no backup of its own",
         [](int fd) { put_gpt_copy(fd, 1, 8191, 40, 4, 256, {part(4096, 8000), part(100, 1999)}, 0x22); }, 1, 0, 0, 4,
         256, 4096, 2},
        {"primary entry array runs past the disk's end", [](int fd) {
             put_gpt_copy(fd, 1, 8191, 2, 128, 128, {part(64, 135)}, 0x33);
             edit_header(fd, 1, [](tarn_gpt_header *h) { h->PartTblStartLBA = kDiskSectors - 2; });
         },
         0, 0, 0, 0, 0, 0, 0},
        {"entry size not a multiple of 128", [](int fd) {
             put_gpt_copy(fd, 1, kDiskSectors - 1, 2, 100, 200, {part(64, 135)}, 0x44);
         },
         0, 0, 0, 0, 0, 0, 0},
        {"primary header broken", [](int fd) { flip_byte(fd, 512 + 24); }, 1, 1, 1, 128, 128, 2048, 0},
        {"primary header broken, backup names LBA 2 as its other copy",
         [](int fd) {
             flip_byte(fd, 512 + 24);
             edit_header(fd, kDiskSectors - 1, [](tarn_gpt_header *h) { h->EfiBackupLBA = 2; });
         },
         0, 0, 0, 0, 0, 0, 0},
        {"primary entries torn", [](int fd) { flip_byte(fd, 1024 + 40); }, 1, 1, 1, 128, 128, 2048, 0},
        {"primary entries torn, backup of another disk",
         [](int fd) {
             flip_byte(fd, 1024 + 40);
             edit_header(fd, kDiskSectors - 1, [](tarn_gpt_header *h) { h->DiskGuid[0] ^= 1; });
         },
         0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(file.c_str());
        ASSERT_TRUE(tarn_test::make_sparse_file(file, kDiskBytes));
        int fd = open(file.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(tarn_table_write_gpt(fd, img.get(), nullptr, 1, nullptr), TARN_TABLE_DONE);
        c.change(fd);
        auto t = std::make_unique<tarn_table>();
        EXPECT_EQ(tarn_table_read(fd, 0, t.get()), 0);
        close(fd);
        EXPECT_EQ(t->style, 1);
        EXPECT_EQ(t->sector_bytes, 512u);
        EXPECT_EQ(t->usable, c.usable) << (t->primary_problem ? t->primary_problem : "") << " / "
                                       << (t->backup_problem ? t->backup_problem : "");
        EXPECT_EQ(t->from_backup, c.from_backup);
        EXPECT_EQ(t->standard, c.standard);
        if (!c.usable)
            continue;
        EXPECT_EQ(t->entry_count, c.count);
        EXPECT_EQ(t->entry_bytes, c.len);
        EXPECT_EQ(t->table.Entries[0].StartLBA, c.part1_start);
        EXPECT_EQ(t->front.number, c.front);
        char why[256];
        EXPECT_EQ(tarn_table_shape_problem(t.get(), why, sizeof(why)), c.standard ? 0 : 1);
    }
}
