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
