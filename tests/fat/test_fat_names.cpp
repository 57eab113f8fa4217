// Paths, name comparison and short-name derivation of the FAT library.
#include "fat_internal.h"

#include <gtest/gtest.h>

#include <string.h>
#include <string>

namespace {

TEST(FatPaths, LevelsAndComponents)
{
    // The level is the zero-based index of the last component: EFI, BOOT and BOOTX64.EFI are 0, 1
    // and 2. A trailing slash adds none. Without a root or a component after it the result is -1;
    // "ab\" counts as a root like "C:\".
    struct level_case {
        const char *path;
        int levels;
    } cases[] = {
        {"/grub/grub.cfg", 1}, {"/EFI/BOOT/BOOTX64.EFI", 2}, {"/a", 0}, {"/a/", 0}, {"/", -1},
        {"C:\\EFI\\x", 1}, {"ab\\c", 0}, {"grub/grub.cfg", -1}, {"", -1}, {"C:", -1},
    };
    for (const level_case &c : cases)
        EXPECT_EQ(fatfs_total_path_levels(c.path), c.levels) << c.path;

    char out[FAT_MAX_PATH];
    EXPECT_EQ(fatfs_get_substring("/EFI/BOOT/BOOTX64.EFI", 1, out), 0);
    EXPECT_STREQ(out, "BOOT");
    EXPECT_EQ(fatfs_get_substring("//x", 0, out), -1);
    // A component too long for the buffer is cut without an error: 259 of the 300 characters stay,
    // before the terminator.
    std::string longest = "/" + std::string(300, 'n');
    EXPECT_EQ(fatfs_get_substring(longest.c_str(), 0, out), 0);
    EXPECT_EQ(std::string(out), std::string(259, 'n'));
}

TEST(FatPaths, Split)
{
    struct split_case {
        const char *path;
        int result;
        const char *dir;
        const char *name;
    } cases[] = {
        {"/EFI/BOOT/BOOTX64.EFI", 0, "/EFI/BOOT", "BOOTX64.EFI"},
        {"/grub.cfg", 0, "", "grub.cfg"},
        {"C:\\EFI\\BOOT\\x.efi", 0, "C:\\EFI\\BOOT", "x.efi"},
        {"/", -1, "", ""},
        {"relative/x", -1, "", ""},
    };
    for (const split_case &c : cases) {
        char dir[FAT_MAX_PATH], name[FAT_MAX_PATH];
        EXPECT_EQ(fatfs_split_path(c.path, dir, name), c.result) << c.path;
        // Both buffers start uninitialised, so they are compared only after a successful split.
        if (c.result == 0) {
            EXPECT_STREQ(dir, c.dir) << c.path;
            EXPECT_STREQ(name, c.name) << c.path;
        }
    }
    // A directory part longer than the record holds would name another directory.
    std::string deep;
    for (int i = 0; i < 60; i++)
        deep += "/dir" + std::to_string(i);
    char dir[FAT_MAX_PATH], name[FAT_MAX_PATH];
    EXPECT_EQ(fatfs_split_path((deep + "/file").c_str(), dir, name), -1);
}

TEST(FatNames, Compare)
{
    // Letter case and the space padding of a base name do not count, but a space at the end of an
    // extension does, and a padded ".." is not equal to "..".
    struct compare_case {
        const char *a;
        const char *b;
        int equal;
    } cases[] = {
        {"grubx64_real.efi", "GRUBX64_REAL.EFI", 1}, {"README  .TXT", "readme.txt", 1}, {"KERNEL      ", "kernel", 1},
        {"GRUB    .CFG", "grub.cfg", 1},           {"readme.txt", "readme", 0},        {"a.tx ", "a.tx", 0},
        {"..          ", "..", 0},                 {"abc", "abd", 0},                  {"ab", "abc", 0},
    };
    for (const compare_case &c : cases)
        EXPECT_EQ(fatfs_compare_names(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_LT(FileString_StrCmpNoCase("ABC", "abd", 3), 0);
    EXPECT_EQ(FileString_StrCmpNoCase("ABCx", "abcy", 3), 0);
}

TEST(FatNames, ShortNamesAndTails)
{
    // The last dot splits the name into 8 base and 3 extension bytes, padded with spaces. For
    // archive.tar.gz the inner dot is dropped, ARCHIVETAR is cut to ARCHIVET, and GZ with one
    // space follows. A name with no base left is refused.
    struct short_case {
        const char *name;
        int result;
        const char *short_name;
    } cases[] = {
        {"BOOTX64.EFI", 1, "BOOTX64 EFI"}, {"kernel", 1, "KERNEL     "},      {"archive.tar.gz", 1, "ARCHIVETGZ "},
        {"longfilename1.txt", 1, "LONGFILETXT"}, {"a b.c", 1, "AB      C  "}, {".hidden", 0, ""},
        {"  .txt", 0, ""},
    };
    for (const short_case &c : cases) {
        uint8_t out[11];
        EXPECT_EQ(fatfs_make_short_name(c.name, out), c.result) << c.name;
        if (c.result) {
            EXPECT_EQ(std::string((const char *)out, 11), c.short_name) << c.name;
        }
    }
    uint8_t out[11];
    // A first byte of 0xE5 marks a deleted directory entry, so such a name is stored with 0x05
    // instead.
    ASSERT_EQ(fatfs_make_short_name("\xE5" "x.txt", out), 1);
    EXPECT_EQ(out[0], 0x05);

    // The tail ends at the eighth base byte and takes its room from the base: ~12 leaves 5
    // characters, so BOOTX64 becomes BOOTX~12, and ~99999 leaves 2.
    struct tail_case {
        const char *base;
        uint32_t number;
        const char *result;
    } tails[] = {
        {"README  TXT", 1, "README~1TXT"}, {"A          ", 1, "A     ~1   "}, {"BOOTX64 EFI", 12, "BOOTX~12EFI"},
        {"LONGFILETXT", 99999, "LO~99999TXT"},
    };
    for (const tail_case &t : tails) {
        ASSERT_EQ(fatfs_short_name_tail(out, (const uint8_t *)t.base, t.number), 1);
        EXPECT_EQ(std::string((const char *)out, 11).substr(0, strlen(t.result)), t.result);
    }
    // A sixth digit is refused.
    EXPECT_EQ(fatfs_short_name_tail(out, (const uint8_t *)"LONGFILETXT", 100000), 0);
}

} // namespace
