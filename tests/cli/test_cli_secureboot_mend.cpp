// partresize -s mends the EFI partition before its edit (a FAT copy behind the first, clusters no
// file reaches), and the mend touches only what it understands: on FAT16 a directory entry's
// cluster is bytes 26-27 alone, whatever another system left in bytes 20-21; a first FAT with a
// torn sector never overwrites the good copy behind it.
#include "fat_fixture.h"

using namespace tarn_cli_test;

namespace {

const char GRUB_CFG[] = "TARNWICK_VERSION=\"1.0.7\"\n";

struct user_file {
    const char *path;
    const char *short_name; // DIR_Name of its entry (or of its directory)
    size_t size;
};

// Files that are not the EFI partition's own: a user's, and one in a folder of theirs.
const user_file USER_FILES[] = {
    {"/KEEP.BIN", "KEEP    BIN", 300001},
    {"/DATA/INNER.BIN", "INNER   BIN", 200001},
};

// A FAT16 EFI partition with the x64 secure-boot chain and the user's files.
void make_volume(const tarn_test::TempDir &dir, const std::string &vol)
{
    make_fat_volume(vol, 32768, 16);
    fat_mkdir(vol, "/EFI");
    fat_mkdir(vol, "/EFI/BOOT");
    fat_mkdir(vol, "/grub");
    fat_mkdir(vol, "/DATA");
    fat_put_text(vol, "/grub/grub.cfg", GRUB_CFG, dir.path());
    fat_put(vol, "/EFI/BOOT/BOOTX64.EFI", random_bytes(30001, 1), dir.path());
    fat_put(vol, "/EFI/BOOT/grubx64_real.efi", random_bytes(60001, 2), dir.path());
    for (size_t i = 0; i < sizeof(USER_FILES) / sizeof(USER_FILES[0]); i++)
        fat_put(vol, USER_FILES[i].path, random_bytes(USER_FILES[i].size, static_cast<unsigned>(10 + i)), dir.path());
}

// Writes two bytes at offset 20 of every directory entry of that DIR_Name (entries sit on 32-byte
// boundaries; the files' random bytes never spell an 11-byte name there).
size_t put_in_bytes_20_21(const std::string &vol, const char *short_name, uint16_t value)
{
    std::vector<unsigned char> img = tarn_test::read_file(vol);
    size_t changed = 0;
    for (size_t at = 0; at + 32 <= img.size(); at += 32) {
        if (memcmp(img.data() + at, short_name, 11) != 0)
            continue;
        img[at + 20] = static_cast<unsigned char>(value);
        img[at + 21] = static_cast<unsigned char>(value >> 8);
        changed++;
    }
    EXPECT_TRUE(tarn_test::write_file(vol, img.data(), img.size()));
    return changed;
}

void expect_user_files_intact(const tarn_test::TempDir &dir, const std::string &vol)
{
    for (size_t i = 0; i < sizeof(USER_FILES) / sizeof(USER_FILES[0]); i++) {
        bool found = false;
        EXPECT_EQ(fat_get(vol, USER_FILES[i].path, dir.path(), &found),
                  random_bytes(USER_FILES[i].size, static_cast<unsigned>(10 + i)))
            << USER_FILES[i].path;
        EXPECT_TRUE(found) << USER_FILES[i].path;
    }
}

uint16_t le16(const std::vector<uint8_t> &b, size_t at)
{
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

} // namespace

// Linux and mtools ignore bytes 20-21 of a FAT16 entry (OS/2 kept an extended-attribute handle
// there); the mend must not take them for the high word of the cluster number and free the file.
TEST(PartresizeSecureBootMend, Fat16EntryBytes20And21AreNoClusterNumber)
{
    tarn_test::TempDir dir;
    std::string vol = dir.file("efi.img");
    make_volume(dir, vol);
    for (const char *name : {"KEEP    BIN", "DATA       ", "INNER   BIN"})
        ASSERT_EQ(put_in_bytes_20_21(vol, name, 0xBEEF), 1u) << name;
    tarn_test::expect_checker_clean("fsck.fat -n '" + vol + "'");

    std::string out;
    EXPECT_EQ(tarncli("partresize -s '" + vol + "' 0", &out), 0) << out;
    expect_contains(out, "Open bootx64 efi file 0x");
    EXPECT_EQ(out.find("Reclaimed"), std::string::npos) << out;
    tarn_test::expect_checker_clean("fsck.fat -n '" + vol + "'");
    expect_user_files_intact(dir, vol);
    bool found = false;
    EXPECT_EQ(fat_get(vol, "/EFI/BOOT/BOOTX64.EFI", dir.path(), &found), random_bytes(60001, 2));
}

// A torn sector of the first FAT (a power cut in the middle of its write, or bytes damaged on the
// medium) is no newer state of the copy behind it: partresize -s refuses, writes nothing, and the
// second FAT still describes every file.
TEST(PartresizeSecureBootMend, TornFirstFatSectorLeavesTheCopyAlone)
{
    struct torn_case {
        const char *name;
        bool garbage; // random bytes instead of zeros
    } cases[] = {{"sector of zeros", false}, {"sector of random bytes", true}};
    for (const torn_case &c : cases) {
        SCOPED_TRACE(c.name);
        tarn_test::TempDir dir;
        std::string vol = dir.file("efi.img");
        make_volume(dir, vol);
        std::vector<uint8_t> boot = read_at(vol, 0, 512);
        ASSERT_EQ(boot.size(), 512u);
        uint64_t fat1 = uint64_t(le16(boot, 14)) * 512;
        uint64_t fat_bytes = uint64_t(le16(boot, 22)) * 512;
        ASSERT_EQ(boot[16], 2u);
        // The first FAT sector past the chain's start holds links of the user's files.
        std::vector<uint8_t> torn = c.garbage ? random_bytes(512, 77) : std::vector<uint8_t>(512, 0);
        ASSERT_TRUE(write_at(vol, fat1 + 512, torn.data(), torn.size()));
        std::vector<unsigned char> before = tarn_test::read_file(vol);

        std::string out;
        EXPECT_EQ(tarncli("partresize -s '" + vol + "' 0", &out), 1) << out;
        expect_contains(out, "The first FAT of the EFI partition is damaged");
        expect_contains(out, "nothing changed");
        EXPECT_EQ(out.find("Open bootx64"), std::string::npos) << out;
        EXPECT_TRUE(tarn_test::read_file(vol) == before) << "the volume changed";

        // The second FAT is whole: put over the first, it gives back a clean volume.
        std::vector<uint8_t> fat2 = read_at(vol, fat1 + fat_bytes, fat_bytes);
        ASSERT_TRUE(write_at(vol, fat1, fat2.data(), fat2.size()));
        tarn_test::expect_checker_clean("fsck.fat -n '" + vol + "'");
        expect_user_files_intact(dir, vol);
    }
}
