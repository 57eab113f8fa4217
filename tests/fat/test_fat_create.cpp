// File creation: the long-name entries written in front of the short entry, the reuse of a
// removed file's entries, and refusals that leave the volume as it was.
#include "fat_test_helpers.h"

using namespace fat_test;

namespace {

// Fixture that builds a FAT16 volume with the command-line tools, loads it into g_mem and lets the
// library change it there. Tests inspect the raw directory entries through find, then save g_mem
// back to the image so that fsck.fat and mtools can judge the result. There is no TearDown, so
// each test calls fl_shutdown itself.
class FatCreate : public ::testing::Test {
protected:
    void SetUp() override
    {
        FAT_SKIP_WITHOUT_TOOLS();
        image_ = dir_.file("vol.img");
        ASSERT_TRUE(make_volume(image_, 16ull << 20, "-F 16"));
        ASSERT_EQ(mtools("mmd -i " + shell_quoted(image_) + " ::/EFI ::/EFI/BOOT"), 0);
        // Must follow mmd: later changes to the image file would not reach this copy.
        g_mem = tarn_test::read_file(image_);
        fl_init();
        ASSERT_EQ(fl_attach_media(mem_read, mem_write), 0);
    }

    // The short entry of a name in a directory and the entries in front of it, with its place.
    struct found_entry {
        uint32_t sector = 0;
        uint32_t index = 0;
        std::vector<std::vector<uint8_t>> entries; // the ones in front first, the short entry last
    };

    // Walks the directory sector by sector, 16 entries of 32 bytes each, and stops at the first
    // valid entry with this 11-byte short name. When none matches, entries stays empty, which is
    // why callers assert its size first.
    found_entry find(uint32_t dir, const char *short_name, int in_front)
    {
        found_entry out;
        std::vector<std::vector<uint8_t>> seen;
        for (uint32_t s = 0; fatfs_sector_reader(dir, s); s++) {
            for (uint32_t i = 0; i < 16; i++) {
                const uint8_t *e = _fs.dir_sector.data + i * 32;
                // Copied out because the next fatfs_sector_reader call reuses the sector buffer,
                // and the entries in front may lie in the sector before.
                seen.emplace_back(e, e + 32);
                if (fatfs_entry_valid(e) && memcmp(e, short_name, 11) == 0) {
                    out.sector = s;
                    out.index = i;
                    // With five entries seen and one wanted in front, from is 3 and the last two
                    // are returned. The minimum keeps it from going below zero near the start of
                    // the directory.
                    size_t from = seen.size() - 1 - std::min<size_t>((size_t)in_front, seen.size() - 1);
                    out.entries.assign(seen.begin() + (long)from, seen.end());
                    return out;
                }
            }
        }
        return out;
    }

    // Returns 0 when the directory cannot be opened.
    uint32_t boot_dir()
    {
        fat_file probe;
        return _open_directory("/EFI/BOOT", &probe) ? probe.parent_cluster : 0;
    }

    // The 13 name units of a long-name entry.
    static std::vector<uint16_t> units(const std::vector<uint8_t> &e)
    {
        // Byte offsets of the units, in groups of five, six and two; the bytes between hold the
        // attribute, the checksum and other fields.
        static const int at[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        std::vector<uint16_t> u;
        for (int o : at)
            u.push_back(fat_get16(&e[o]));
        return u;
    }

    // A name part shorter than 13 units ends with a zero and is then filled with 0xFFFF; a full
    // one has no terminator. "BOOTX64.EFI" has 11 characters, so the zero and one filler complete
    // the entry.
    static std::vector<uint16_t> expected_units(const std::string &chars, size_t pad_ffff)
    {
        std::vector<uint16_t> u(chars.begin(), chars.end());
        if (u.size() < 13)
            u.push_back(0);
        u.insert(u.end(), pad_ffff, 0xFFFF);
        return u;
    }

    tarn_test::TempDir dir_;
    std::string image_;
};

TEST_F(FatCreate, RemovedLoaderIsRecreatedInItsOwnEntries)
{
    ASSERT_TRUE(lib_write("/EFI/BOOT/BOOTX64.EFI", "old loader"));
    ASSERT_TRUE(lib_write("/EFI/BOOT/BOOTIA32.EFI", "other"));
    found_entry before = find(boot_dir(), "BOOTX64 EFI", 1);
    ASSERT_EQ(before.entries.size(), 2u);
    ASSERT_EQ(fl_remove("/EFI/BOOT/BOOTX64.EFI"), 0);
    ASSERT_TRUE(lib_write("/EFI/BOOT/BOOTX64.EFI", "new loader"));
    found_entry after = find(boot_dir(), "BOOTX64 EFI", 1);
    ASSERT_EQ(after.entries.size(), 2u);
    EXPECT_EQ(after.sector, before.sector);
    EXPECT_EQ(after.index, before.index);
    const std::vector<uint8_t> &lfn = after.entries[0];
    // 0x40 marks the last part of the name and the low bits number it, here part 1.
    EXPECT_EQ(lfn[0], 0x41);
    EXPECT_EQ(lfn[11], 0x0F);
    // This checksum ties the long name to its short entry; a mismatch would make readers ignore
    // the long name.
    EXPECT_EQ(lfn[13], fatfs_lfn_checksum((const uint8_t *)"BOOTX64 EFI"));
    EXPECT_EQ(units(lfn), expected_units("BOOTX64.EFI", 1));
    EXPECT_EQ(after.entries[1][11], 0x20);
    EXPECT_EQ(lib_read("/EFI/BOOT/BOOTX64.EFI"), "new loader");
    EXPECT_EQ(lib_read("/EFI/BOOT/bootia32.efi"), "other");
    fl_shutdown();
    ASSERT_TRUE(tarn_test::write_file(image_, g_mem.data(), g_mem.size()));
    expect_fsck_clean(image_);
    EXPECT_EQ(mtype(image_, "/EFI/BOOT/BOOTX64.EFI"), "new loader");
}

TEST_F(FatCreate, LongNameEntriesOfThirteenAndFourteenCharacters)
{
    ASSERT_TRUE(lib_write("/EFI/BOOT/thirteen_char", "13"));
    ASSERT_TRUE(lib_write("/EFI/BOOT/fourteen_chars", "14"));
    found_entry t = find(boot_dir(), "THIRTEEN   ", 1);
    ASSERT_EQ(t.entries.size(), 2u);
    EXPECT_EQ(t.entries[0][0], 0x41);
    EXPECT_EQ(units(t.entries[0]), expected_units("thirteen_char", 0));

    found_entry f = find(boot_dir(), "FOURTEEN   ", 2);
    ASSERT_EQ(f.entries.size(), 3u);
    // Parts are stored in reverse, so the entry with the fourteenth character comes first as 0x42,
    // followed by part 0x01.
    EXPECT_EQ(f.entries[0][0], 0x42);
    EXPECT_EQ(units(f.entries[0]), expected_units("s", 11));
    EXPECT_EQ(f.entries[1][0], 0x01);
    EXPECT_EQ(units(f.entries[1]), expected_units("fourteen_char", 0));
    fl_shutdown();
    ASSERT_TRUE(tarn_test::write_file(image_, g_mem.data(), g_mem.size()));
    expect_fsck_clean(image_);
    EXPECT_EQ(mtype(image_, "/EFI/BOOT/fourteen_chars"), "14");
}

TEST_F(FatCreate, RefusedNamesLeaveTheVolumeAsItWas)
{
    // Compared in full at the end, so a refusal that had already written an entry or taken a
    // cluster would show.
    std::vector<uint8_t> before = g_mem;
    // 256 characters is one more than a long name may have.
    const std::string too_long = "/EFI/" + std::string(256, 'n');
    for (const char *path : {"/EFI/BOOT/.dotfile", "/EFI/BOOT/  .txt", "/EFI", too_long.c_str(), "/EFI/BOOT/"})
        EXPECT_EQ(fl_fopen(path, "w"), nullptr) << path;
    fl_shutdown();
    EXPECT_TRUE(g_mem == before);
}

} // namespace
