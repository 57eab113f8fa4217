// The FAT library on FAT16 and FAT32 volumes made by mkfs.fat and filled by mtools: look-up and
// reading of what mtools wrote, and every change checked by fsck.fat -n and read back by mtools.
#include "fat_test_helpers.h"

#include <algorithm>
#include <map>

using namespace fat_test;
using tarn_test::TempDir;

namespace {

// One volume to test on: its name in the test output, its size and the mkfs.fat options. The tests
// also derive the expected FAT type and cluster size from the size, so a change here must be
// matched there.
struct volume_kind {
    const char *name;
    unsigned long long bytes;
    const char *mkfs_options;
};

// GoogleTest finds this by its name and argument type and prints the kind's name instead of its
// raw bytes.
void PrintTo(const volume_kind &kind, std::ostream *os)
{
    *os << kind.name;
}

const volume_kind k_fat16 = {"FAT16", 32ull << 20, "-F 16"};
// One-sector clusters give about 130000 of them. FAT32 needs at least 65525, which this size would
// miss with clusters of 2 KB.
const volume_kind k_fat32 = {"FAT32", 64ull << 20, "-F 32 -s 1"};

// Built from iterators, so zero bytes in the patterns are kept.
std::string to_string(const std::vector<uint8_t> &v)
{
    return std::string(v.begin(), v.end());
}

// The files mtools puts on every volume, by path.
std::map<std::string, std::string> standard_files()
{
    // The odd sizes leave a partly filled last sector, as 200 * 1024 + 17 does, so reads must stop
    // at the file size and not at a sector end.
    return {
        {"/grub/grub.cfg", "set timeout=5\nTARNWICK_VERSION=\"1.2.3\"\n"},
        // A short name alone, with a two-character extension.
        {"/grub/ab.sh", "short name only\n"},
        {"/EFI/BOOT/grubx64_real.efi", to_string(pattern(200 * 1024 + 17, 1))},
        {"/EFI/BOOT/BOOTX64.EFI", to_string(pattern(70000, 2))},
        {"/d1/d2/d3/d4/d5/d6/a deep file with a rather long name.txt", "deep\n"},
        {"/big.bin", to_string(pattern(3 * 1024 * 1024 + 5, 3))},
        {"/thousand.bin", std::string(1000, 'T')},
        {"/hidden.txt", "secret"},
        {"/noarch.txt", "no archive bit"},
    };
}

// Fixture that gives each test a fresh image filled by mtools and leaves it unmounted. A test
// mounts it with mounted_file in an inner scope, and only after that scope ends do fsck.fat and
// mtools look at the image, so the two sides never work on it at once.
class FatVolume : public ::testing::TestWithParam<volume_kind> {
protected:
    void SetUp() override
    {
        FAT_SKIP_WITHOUT_TOOLS();
        image_ = dir_.file("vol.img");
        ASSERT_TRUE(make_volume(image_, GetParam().bytes, GetParam().mkfs_options));
        std::string dirs;
        // Parents stand before their children, since mmd creates the directories in the order
        // given.
        for (const char *d : {"/grub", "/EFI", "/EFI/BOOT", "/d1", "/d1/d2", "/d1/d2/d3", "/d1/d2/d3/d4",
                              "/d1/d2/d3/d4/d5", "/d1/d2/d3/d4/d5/d6", "/grow"})
            dirs += " ::" + std::string(d);
        ASSERT_EQ(mtools("mmd -i " + shell_quoted(image_) + dirs), 0);
        int n = 0;
        for (const auto &f : standard_files()) {
            std::string local = dir_.file("src" + std::to_string(n++));
            ASSERT_TRUE(tarn_test::write_file(local, f.second.data(), f.second.size()));
            ASSERT_EQ(mtools("mcopy -i " + shell_quoted(image_) + " " + shell_quoted(local) + " " + shell_quoted("::" + f.first)), 0);
        }
        ASSERT_EQ(mtools("mattrib -i " + shell_quoted(image_) + " +h ::/hidden.txt"), 0);
        // mcopy leaves the archive bit set, so it has to be taken away to get a file the library
        // will not open.
        ASSERT_EQ(mtools("mattrib -i " + shell_quoted(image_) + " -a ::/noarch.txt"), 0);
    }

    // Used clusters as fsck.fat counts them.
    unsigned used_clusters()
    {
        std::string out;
        tarn_test::run("fsck.fat -n " + shell_quoted(image_), &out);
        // The summary of fsck.fat ends like "12 files, 345/8000 clusters". The search runs from
        // the end because the image path printed before it has slashes too; the digits between the
        // last slash and the space before it give 345.
        size_t slash = out.rfind('/');
        size_t space = out.rfind(' ', slash);
        return slash == std::string::npos ? 0 : (unsigned)std::stoul(out.substr(space + 1, slash - space - 1));
    }

    // Every FAT copy holds the same bytes as the first.
    void expect_fat_copies_equal()
    {
        std::vector<uint8_t> img = tarn_test::read_file(image_);
        ASSERT_GT(img.size(), 512u);
        uint32_t reserved = fat_get16(&img[14]), fats = img[16];
        // The 16-bit FAT size at offset 22 is zero on FAT32, which keeps a 32-bit one at offset
        // 36.
        uint32_t fat_sectors = fat_get16(&img[22]) ? fat_get16(&img[22]) : fat_get32(&img[36]);
        size_t len = (size_t)fat_sectors * 512;
        for (uint32_t k = 1; k < fats; k++)
            EXPECT_EQ(memcmp(&img[(size_t)reserved * 512], &img[(size_t)(reserved + k * fat_sectors) * 512], len), 0)
                << "FAT copy " << k << " differs from the first";
    }

    TempDir dir_;
    std::string image_;
};

TEST_P(FatVolume, ReadsWhatMtoolsWrote)
{
    // Not writable, so the library gets no write function at all.
    mounted_file m(image_, false);
    ASSERT_EQ(m.result(), 0);
    // The 40 MiB line only tells the two kinds apart, 32 MiB for FAT16 and 64 MiB for FAT32.
    EXPECT_EQ(_fs.fat32, GetParam().bytes > (40ull << 20) ? 1u : 0u);
    for (const auto &f : standard_files()) {
        if (f.first == "/hidden.txt" || f.first == "/noarch.txt")
            continue;
        EXPECT_EQ(lib_read(f.first), f.second) << f.first;
    }
    // Long names match whatever the case; hidden files and files without the archive bit stay shut.
    EXPECT_EQ(lib_read("/efi/boot/GRUBX64_REAL.EFI"), standard_files()["/EFI/BOOT/grubx64_real.efi"]);
    // A drive prefix and backslashes are accepted as well as slashes.
    EXPECT_EQ(lib_read("C:\\EFI\\BOOT\\bootx64.efi"), standard_files()["/EFI/BOOT/BOOTX64.EFI"]);
    // Besides files with the wrong attributes, this covers directories, the root and a path
    // without its leading separator.
    for (const char *shut : {"/hidden.txt", "/noarch.txt", "/missing", "/", "grub/grub.cfg", "/grub", "/EFI/BOOT"})
        EXPECT_EQ(lib_read(shut), "<missing>") << shut;
    EXPECT_EQ(fl_fopen("/noarch.txt", "r+"), nullptr);
    EXPECT_EQ(fl_fopen(("/" + std::string(300, 'x')).c_str(), "r"), nullptr);

    fat_file *f = fl_fopen("/grub/grub.cfg", "rb");
    ASSERT_NE(f, nullptr);
    const std::string cfg = standard_files()["/grub/grub.cfg"];
    EXPECT_EQ(fl_fseek(f, 0, 2), 0);
    EXPECT_EQ(fl_fposition(f), cfg.size());
    char buf[64];
    // At the end of the file a read gives -1, not 0; only a request for no bytes gives 0.
    EXPECT_EQ(fl_fread(buf, 1, 10, f), -1);
    EXPECT_EQ(fl_fread(buf, 1, 0, f), 0);
    // A seek beyond the end is refused and leaves the position alone, as the next check shows.
    EXPECT_EQ(fl_fseek(f, 5, 2), -1);
    EXPECT_EQ(fl_fposition(f), cfg.size());
    // Four bytes back from the end, so the read below asks for 64 bytes and gets the four that
    // remain.
    EXPECT_EQ(fl_fseek(f, -4, 1), 0);
    EXPECT_EQ(fl_fread(buf, 1, sizeof(buf), f), 4);
    EXPECT_EQ(std::string(buf, 4), cfg.substr(cfg.size() - 4));
    EXPECT_EQ(fl_fwrite("x", 1, 1, f), -1);

    // Two files at a time, and one path only once.
    fat_file *g = fl_fopen("/thousand.bin", "r");
    ASSERT_NE(g, nullptr);
    // Refused because f and g already take both places. Once g is closed, the same path opens
    // further down.
    EXPECT_EQ(fl_fopen("/big.bin", "r"), nullptr);
    fl_fclose(g);
    // Tried while a place is free, so the refusal comes from the file being open already under
    // another spelling and not from the limit on open files.
    EXPECT_EQ(fl_fopen("/GRUB/GRUB.CFG", "r"), nullptr);
    g = fl_fopen("/big.bin", "r");
    EXPECT_NE(g, nullptr);
    fl_fclose(g);
    fl_fclose(f);
}

TEST_P(FatVolume, ChangesAreCleanAndReadBackByMtools)
{
    const std::string deep = "/d1/d2/d3/d4/d5/d6/written by the library with a long name.bin";
    const std::string large = to_string(pattern(2500 * 1024 + 3, 9));
    {
        // The scope matters: its end shuts the library down and closes the image before the tools
        // below read it.
        mounted_file m(image_, true);
        ASSERT_EQ(m.result(), 0);
        // Whole sectors straight to the medium, then pieces through the sector buffer.
        fat_file *f = fl_fopen(deep.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::string aligned = to_string(pattern(1536, 4));
        // Exactly three sectors, starting on a sector boundary.
        EXPECT_EQ(fl_fwrite(aligned.data(), 1, 1536, f), 1536);
        EXPECT_EQ(fl_fwrite(aligned.data(), 1, 100, f), 100);
        // The 100 bytes before and these 412 fill one sector of 512, which makes the file 2048
        // bytes long. Its last sector repeats the first 512 bytes of the pattern, as the mtype
        // check expects.
        EXPECT_EQ(fl_fwrite(aligned.data() + 100, 1, 412, f), 412);
        fl_fclose(f);

        // A file over many clusters, in pieces that straddle sectors and clusters.
        f = fl_fopen("/large.bin", "w");
        ASSERT_NE(f, nullptr);
        // 4099 is three more than 4096, so each piece starts three bytes further into a sector
        // than the last one. The final piece has 2227 bytes.
        for (size_t at = 0; at < large.size(); at += 4099) {
            uint32_t n = (uint32_t)std::min<size_t>(4099, large.size() - at);
            ASSERT_EQ(fl_fwrite(large.data() + at, 1, n, f), (int)n);
        }
        fl_fclose(f);

        // "w" on an existing file writes over it without shortening it; "a" appends.
        EXPECT_TRUE(lib_write("/thousand.bin", "0123456789"));
        EXPECT_TRUE(lib_write("/grub/grub.cfg", "appended\n", "a"));
        // The name differs only in case from ab.sh, so this must change the existing file and not
        // add a second one.
        EXPECT_TRUE(lib_write("/grub/AB.SH", "AB"));
        // Removing frees the clusters, and the name can be made again.
        EXPECT_EQ(fl_remove("/big.bin"), 0);
        // The second removal finds nothing and says so.
        EXPECT_EQ(fl_remove("/big.bin"), -1);
        EXPECT_TRUE(lib_write("/BIG.BIN", "small now"));
        EXPECT_TRUE(lib_write("/longfilename1.txt", "1"));
        EXPECT_TRUE(lib_write("/longfilename2.txt", "2"));
        EXPECT_TRUE(lib_write("/empty.txt", ""));
        EXPECT_EQ(fl_fopen("/.dotfile", "w"), nullptr);
        EXPECT_EQ(fl_fopen("/nodir/x", "w"), nullptr);

        uint8_t e[32];
        ASSERT_TRUE(fatfs_get_file_entry(_fs.root_cluster, "longfilename2.txt", e));
        // Both names shorten to LONGFILE.TXT. The first file took that name, so the second gets a
        // numbered one.
        EXPECT_EQ(std::string((const char *)e, 11), "LONGFI~1TXT");
        // Creation date, write date and write time hold constants, so the result does not depend
        // on the day the test runs.
        EXPECT_EQ(fat_get16(e + 16), 0x0020);
        EXPECT_EQ(fat_get16(e + 24), 0x0020);
        EXPECT_EQ(fat_get16(e + 22), 0);
    }
    expect_fsck_clean(image_);
    expect_fat_copies_equal();
    EXPECT_EQ(mtype(image_, deep), to_string(pattern(1536, 4)) + to_string(pattern(1536, 4)).substr(0, 512));
    EXPECT_EQ(mtype(image_, "/large.bin"), large);
    // Ten bytes replaced out of 1000; the other 990 are still the old content.
    EXPECT_EQ(mtype(image_, "/thousand.bin"), "0123456789" + std::string(990, 'T'));
    EXPECT_EQ(mtype(image_, "/grub/grub.cfg"), standard_files()["/grub/grub.cfg"] + "appended\n");
    EXPECT_EQ(mtype(image_, "/grub/ab.sh"), "AB" + standard_files()["/grub/ab.sh"].substr(2));
    EXPECT_EQ(mtype(image_, "/big.bin"), "small now");
    EXPECT_EQ(mtype(image_, "/empty.txt"), "");
    std::string listing;
    ASSERT_EQ(mtools("mdir -i " + shell_quoted(image_) + " ::/", &listing), 0);
    EXPECT_NE(listing.find("LONGFILE TXT"), std::string::npos) << listing;
    EXPECT_NE(listing.find("LONGFI~1 TXT"), std::string::npos) << listing;

    // An empty file made by mtools has no cluster; writing to it gives it one.
    std::string empty_src = dir_.file("empty");
    ASSERT_TRUE(tarn_test::write_file(empty_src, "", 0));
    ASSERT_EQ(mtools("mcopy -i " + shell_quoted(image_) + " " + shell_quoted(empty_src) + " ::/fromtools.txt"), 0);
    {
        mounted_file m(image_, true);
        ASSERT_EQ(m.result(), 0);
        // The existing entry has to receive both a first cluster and a size, otherwise mtools
        // would still see an empty file.
        EXPECT_TRUE(lib_write("/fromtools.txt", "now with data", "r+"));
    }
    expect_fsck_clean(image_);
    EXPECT_EQ(mtype(image_, "/fromtools.txt"), "now with data");
}

TEST_P(FatVolume, RemoveGivesBackTheClusters)
{
    // Taken before mounting, as the count comes from fsck.fat reading the image file.
    unsigned before = used_clusters();
    ASSERT_GT(before, 0u);
    {
        mounted_file m(image_, true);
        ASSERT_EQ(m.result(), 0);
        EXPECT_EQ(fl_remove("/EFI/BOOT/BOOTX64.EFI"), 0);
        EXPECT_EQ(fl_remove("/big.bin"), 0);
        EXPECT_EQ(lib_read("/big.bin"), "<missing>");
    }
    expect_fsck_clean(image_);
    unsigned cluster_bytes = GetParam().bytes > (40ull << 20) ? 512 : 2048;
    // Each file is rounded up to whole clusters. With 512-byte clusters that is 137 + 6145 = 6282,
    // with 2048-byte clusters 35 + 1537 = 1572.
    unsigned freed = (70000 + cluster_bytes - 1) / cluster_bytes + (3 * 1024 * 1024 + 5 + cluster_bytes - 1) / cluster_bytes;
    EXPECT_EQ(used_clusters(), before - freed);
    std::string out;
    EXPECT_NE(mtools("mtype -i " + shell_quoted(image_) + " ::/big.bin", &out), 0);
    {
        mounted_file m(image_, true);
        ASSERT_EQ(m.result(), 0);
        // Creating the file again after the removal checks that the freed entries and clusters are
        // usable.
        EXPECT_TRUE(lib_write("/EFI/BOOT/BOOTX64.EFI", "new loader"));
    }
    expect_fsck_clean(image_);
    EXPECT_EQ(mtype(image_, "/EFI/BOOT/BOOTX64.EFI"), "new loader");
}

TEST_P(FatVolume, DirectoriesGrowAndTheFixedRootFills)
{
    std::vector<std::string> names;
    {
        mounted_file m(image_, true);
        ASSERT_EQ(m.result(), 0);
        // Seven files of 2 entries fill the first cluster of FAT32's one-sector clusters after
        // "." and "..": a name of 255 characters then needs 20 long-name entries in new clusters.
        for (int i = 0; i < 7; i++) {
            names.push_back("/grow/s" + std::to_string(i));
            // The content holds the file's index in names, which lets the loop after the unmount
            // work out what each file must contain.
            ASSERT_TRUE(lib_write(names.back(), "content " + std::to_string(names.size() - 1)));
        }
        names.push_back("/grow/" + std::string(255, 'L'));
        ASSERT_TRUE(lib_write(names.back(), "content " + std::to_string(names.size() - 1)));
        // 40 files of 3 entries each outgrow one cluster of either volume.
        for (int i = 0; i < 40; i++) {
            names.push_back("/grow/file number " + std::to_string(i) + " in a growing directory");
            ASSERT_TRUE(lib_write(names.back(), "content " + std::to_string(names.size() - 1))) << names.back();
        }
        if (!_fs.fat32) {
            // The fixed root directory of FAT16 never grows: creation fails once it is full.
            int made = 0;
            // The limit of 600 only ends the loop if creation never fails; the 512 entries run out
            // well before it.
            while (made < 600 && lib_write("/r" + std::to_string(made), "r"))
                made++;
            // Two entries per file in 512, some taken by mtools.
            EXPECT_GT(made, 240);
            EXPECT_LT(made, 256);
        } else {
            // The root of FAT32 is an ordinary cluster chain, so it has to grow where that of
            // FAT16 fills up.
            for (int i = 0; i < 40; i++)
                ASSERT_TRUE(lib_write("/root file number " + std::to_string(i) + ".txt", "r"));
        }
    }
    expect_fsck_clean(image_);
    expect_fat_copies_equal();
    // Every seventh name is enough, and index 7 is the name of 255 characters.
    for (size_t i = 0; i < names.size(); i += 7)
        EXPECT_EQ(mtype(image_, names[i]), "content " + std::to_string(i)) << names[i];
    std::string listing;
    ASSERT_EQ(mtools("mdir -b -i " + shell_quoted(image_) + " ::/grow", &listing), 0);
    // The bare listing has one line per file, so a lost or doubled entry changes the count.
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), (long)names.size()) << listing;
}

TEST_P(FatVolume, ReadOnlyMountWritesNothing)
{
    std::vector<uint8_t> before = tarn_test::read_file(image_);
    {
        mounted_file m(image_, false);
        ASSERT_EQ(m.result(), 0);
        EXPECT_EQ(fl_fopen("/new.txt", "w"), nullptr);
        fat_file *f = fl_fopen("/thousand.bin", "r+");
        // Opening for update succeeds even here; it is the write that fails.
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(fl_fwrite("x", 1, 1, f), -1);
        fl_fclose(f);
        EXPECT_EQ(fl_remove("/big.bin"), -1);
        // Checked while still mounted; the comparison of the whole image afterwards also covers
        // the shutdown.
        EXPECT_EQ(g_writes, 0u);
    }
    EXPECT_TRUE(tarn_test::read_file(image_) == before);
}

// The kind's name becomes part of the test name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, FatVolume, ::testing::Values(k_fat16, k_fat32),
                         [](const ::testing::TestParamInfo<volume_kind> &i) { return std::string(i.param.name); });

// A disk image with a partition table made by sfdisk, the volume made by mkfs.fat inside its
// first partition (type 0x0C): the library sees the whole disk and finds the volume itself.
TEST(FatPartitioned, DiskImageWithPartitionTable)
{
    FAT_SKIP_WITHOUT_TOOLS();
    if (!tarn_test::have_tool("sfdisk"))
        GTEST_SKIP() << "sfdisk missing";
    TempDir dir;
    const std::string disk = dir.file("disk.img");
    ASSERT_TRUE(tarn_test::make_sparse_file(disk, 40ull << 20));
    ASSERT_EQ(tarn_test::run("echo 'start=2048, type=c' | sfdisk -q " + shell_quoted(disk)), 0);
    // The offset counts sectors and the size counts KiB: 2048 sectors are 1 MiB, and 39936 KiB are
    // the other 39 MiB of the disk.
    ASSERT_EQ(tarn_test::run("mkfs.fat -F 16 --offset=2048 " + shell_quoted(disk) + " 39936 >/dev/null"), 0);
    // The mtools notation for a volume that starts 1 MiB into the file.
    const std::string on_disk = disk + "@@1M";
    ASSERT_EQ(mtools("mmd -i " + shell_quoted(on_disk) + " ::/EFI ::/EFI/BOOT"), 0);
    const std::vector<uint8_t> loader = pattern(300000, 21);
    ASSERT_TRUE(tarn_test::write_file(dir.file("loader"), loader.data(), loader.size()));
    ASSERT_EQ(mtools("mcopy -i " + shell_quoted(on_disk) + " " + shell_quoted(dir.file("loader")) +
                     " ::/EFI/BOOT/grubx64_real.efi"),
              0);
    {
        // No partition start is passed, so sector 0 is the partition table and the library has to
        // find the volume through it.
        mounted_file m(disk, true);
        ASSERT_EQ(m.result(), 0);
        EXPECT_EQ(_fs.volume_start_sector, 2048u);
        EXPECT_EQ(lib_read("/EFI/BOOT/grubx64_real.efi"), to_string(loader));
        EXPECT_EQ(fl_remove("/EFI/BOOT/grubx64_real.efi"), 0);
        EXPECT_TRUE(lib_write("/EFI/BOOT/BOOTX64.EFI", to_string(loader)));
    }
    EXPECT_EQ(mtype(on_disk, "/EFI/BOOT/BOOTX64.EFI"), to_string(loader));
    // fsck.fat takes no offset: it checks a copy of the partition.
    const std::string part = dir.file("part.img");
    // Skipping one block of 1 MiB drops the 2048 sectors in front of the partition.
    ASSERT_EQ(tarn_test::run("dd if=" + shell_quoted(disk) + " of=" + shell_quoted(part) +
                             " bs=1M skip=1 status=none"),
              0);
    expect_fsck_clean(part);
}

TEST(FatFsInfo, FirstAllocationMarksTheHintsUnknown)
{
    FAT_SKIP_WITHOUT_TOOLS();
    TempDir dir;
    std::string image = dir.file("vol.img");
    ASSERT_TRUE(make_volume(image, k_fat32.bytes, k_fat32.mkfs_options));
    std::vector<uint8_t> img = tarn_test::read_file(image);
    // Offset 48 of the boot sector names the FSInfo sector. In it, 488 is the free cluster count
    // and 492 the hint for the next free cluster.
    uint32_t fsinfo = fat_get16(&img[48]);
    // mkfs.fat must have stored a real count, or the check for "unknown" below would pass without
    // the library doing anything.
    ASSERT_NE(fat_get32(&img[fsinfo * 512 + 488]), 0xFFFFFFFFu);
    {
        mounted_file m(image, true);
        ASSERT_EQ(m.result(), 0);
        fat_file *f = fl_fopen("/first.txt", "w");
        ASSERT_NE(f, nullptr);
        // Written at once, before the FAT change itself reaches the medium.
        img = tarn_test::read_file(image);
        // The file is still open and has no data yet: creating it was enough to allocate a
        // cluster. A count left in place would be wrong from then on, while 0xFFFFFFFF tells other
        // systems to count again.
        EXPECT_EQ(fat_get32(&img[fsinfo * 512 + 492]), 0xFFFFFFFFu);
        EXPECT_EQ(fat_get32(&img[fsinfo * 512 + 488]), 0xFFFFFFFFu);
        unsigned writes = g_writes;
        fl_fwrite("abc", 1, 3, f);
        fl_fclose(f);
        EXPECT_TRUE(lib_write("/second.txt", std::string(5000, 's')));
        EXPECT_GT(g_writes, writes);
    }
    img = tarn_test::read_file(image);
    // The signature in front of the hints must survive the rewriting of the sector.
    EXPECT_EQ(fat_get32(&img[fsinfo * 512 + 484]), 0x61417272u);
    expect_fsck_clean(image);
}

// Empty, because these tests build their own smaller volumes; it only carries the parameter.
class FatFull : public ::testing::TestWithParam<volume_kind> {};

TEST_P(FatFull, FullVolumeRefusesAndStaysClean)
{
    FAT_SKIP_WITHOUT_TOOLS();
    TempDir dir;
    std::string image = dir.file("small.img");
    ASSERT_TRUE(make_volume(image, GetParam().bytes, GetParam().mkfs_options));
    // As large as the whole volume, so it cannot fit beside the boot sector and the FATs.
    std::string filler = to_string(pattern((size_t)GetParam().bytes, 5));
    {
        mounted_file m(image, true);
        ASSERT_EQ(m.result(), 0);
        fat_file *f = fl_fopen("/filler.bin", "w");
        ASSERT_NE(f, nullptr);
        // The write stops where the space ends, with every cluster but FAT32's root in the file.
        int put = fl_fwrite(filler.data(), 1, (uint32_t)filler.size(), f);
        // The value of fat32 is 1 or 0, so it takes off the root directory's cluster on FAT32
        // alone; the FAT16 root lies outside the clusters.
        EXPECT_EQ((uint32_t)put, (fatfs_cluster_count() - _fs.fat32) * _fs.sectors_in_cluster * 512u);
        fl_fclose(f);
        filler.resize((size_t)put);
    }
    expect_fsck_clean(image);
    EXPECT_EQ(mtype(image, "/filler.bin"), filler);
    std::vector<uint8_t> before = tarn_test::read_file(image);
    {
        mounted_file m(image, true);
        ASSERT_EQ(m.result(), 0);
        // A new file needs a cluster at once, so its creation already fails.
        EXPECT_EQ(fl_fopen("/more.txt", "w"), nullptr);
        fat_file *f = fl_fopen("/filler.bin", "a");
        ASSERT_NE(f, nullptr);
        // The file ends exactly at a cluster end, so the first appended byte would need a new
        // cluster.
        EXPECT_EQ(fl_fwrite(filler.data(), 1, 4096, f), 0);
        // A piece for the sector buffer is refused too: there is no cluster to flush it to.
        EXPECT_EQ(fl_fwrite(filler.data(), 1, 100, f), 0);
        fl_fclose(f);
    }
    // Byte for byte the same: the refused calls left no entry, no changed size and no FAT change
    // behind.
    EXPECT_TRUE(tarn_test::read_file(image) == before);
}

// Small volumes keep the filling short, but each still needs enough clusters for its type, hence
// 34 MiB with one-sector clusters for FAT32.
INSTANTIATE_TEST_SUITE_P(Kinds, FatFull,
                         ::testing::Values(volume_kind{"FAT16", 4ull << 20, "-F 16 -s 1"},
                                           volume_kind{"FAT32", 34ull << 20, "-F 32 -s 1"}),
                         [](const ::testing::TestParamInfo<volume_kind> &i) { return std::string(i.param.name); });

} // namespace
