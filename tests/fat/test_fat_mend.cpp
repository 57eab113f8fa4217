// Mending what a cut-short change leaves: a FAT copy behind the first, clusters no file reaches
// (a removal cut after its entry went, a creation cut before its entry was written). fsck.fat -n
// is the judge; the volume's files must read as before, and a volume the walk cannot take apart
// safely (two entries sharing clusters) keeps every cluster.
#include "fat_test_helpers.h"

using namespace fat_test;
using tarn_test::TempDir;

namespace {

std::string fsck_output(const std::string &image)
{
    std::string out;
    tarn_test::run("fsck.fat -n " + shell_quoted(image), &out);
    return out;
}

uint32_t fat_entry(uint32_t cluster)
{
    uint32_t per = _fs.fat32 ? 128 : 256;
    fat_sector_buffer *b = fatfs_fat_read_sector(_fs.fat_start_sector + cluster / per);
    const uint8_t *p = b->data + (cluster % per) * (_fs.fat32 ? 4 : 2);
    return _fs.fat32 ? (fat_get32(p) & 0x0FFFFFFFu) : fat_get16(p);
}

// The directory entry of /EFI/BOOT/<short name>, through the library's own look-up.
uint8_t *boot_entry(const char *short_name)
{
    fat_file dir;
    memset(&dir, 0, sizeof(dir));
    if (!_open_directory("/EFI/BOOT", &dir))
        return nullptr;
    uint32_t index, offset;
    if (!fatfs_find_short_entry(dir.parent_cluster, (const uint8_t *)short_name, &index, &offset))
        return nullptr;
    return _fs.dir_sector.data + offset;
}

// Writes one sector of the first FAT only, as a cut between the FAT copies leaves it.
void set_in_first_fat_only(uint32_t cluster, uint32_t value)
{
    fatfs_fat_purge();
    uint32_t per = _fs.fat32 ? 128 : 256;
    uint32_t lba = _fs.fat_start_sector + cluster / per;
    uint8_t sector[512];
    ASSERT_EQ(file_read(lba, sector, 1), 1);
    uint8_t *p = sector + (cluster % per) * (_fs.fat32 ? 4 : 2);
    if (_fs.fat32)
        fat_put32(p, value);
    else
        fat_put16(p, (uint16_t)value);
    ASSERT_EQ(file_write(lba, sector, 1), 1);
}

struct mend_case {
    const char *name;
    unsigned long long bytes;
    const char *mkfs_options;
};

const mend_case kVolumes[] = {
    {"FAT16, 2 KiB clusters", 32ull << 20, "-F 16 -s 4"},
    {"FAT32, 512-byte clusters", 64ull << 20, "-F 32 -s 1"},
};

// A volume with two files in /EFI/BOOT and one in the root.
bool fill_volume(const TempDir &dir, const std::string &img, const mend_case &c)
{
    if (!make_volume(img, c.bytes, c.mkfs_options))
        return false;
    std::string i = "-i " + shell_quoted(img) + " ";
    const struct {
        const char *to;
        size_t bytes;
    } files[] = {{"::/EFI/BOOT/KEEP.EFI", 70001}, {"::/EFI/BOOT/GONE.EFI", 90001}, {"::/ROOT.TXT", 3001}};
    if (mtools("mmd " + i + "::/EFI ::/EFI/BOOT") != 0)
        return false;
    for (size_t k = 0; k < 3; k++) {
        std::string host = dir.file("f" + std::to_string(k));
        std::vector<uint8_t> data = pattern(files[k].bytes, (unsigned)k + 1);
        if (!tarn_test::write_file(host, data.data(), data.size()) ||
            mtools("mcopy " + i + shell_quoted(host) + " " + files[k].to) != 0)
            return false;
    }
    return true;
}

// One volume of kVolumes, filled, in a directory of its own.
struct filled_volume {
    TempDir dir;
    std::string img = dir.file("vol.img");
    bool ok;
    explicit filled_volume(const mend_case &c) : ok(fill_volume(dir, img, c)) {}
};

} // namespace

TEST(FatMend, CutShortChangesAreMendedAndFilesKept)
{
    FAT_SKIP_WITHOUT_TOOLS();
    for (const mend_case &c : kVolumes) {
        SCOPED_TRACE(c.name);
        filled_volume v(c);
        ASSERT_TRUE(v.ok);
        const std::string &img = v.img;
        std::string keep, root;
        uint32_t gone_first = 0, gone_clusters = 0, orphan = 0, bad = 0;
        {
            mounted_file m(img, true);
            ASSERT_EQ(m.result(), 0);
            keep = lib_read("/EFI/BOOT/KEEP.EFI");
            root = lib_read("/ROOT.TXT");
            // A removal cut short: the entry is gone, the chain is still marked.
            uint8_t *e = boot_entry("GONE    EFI");
            ASSERT_NE(e, nullptr);
            gone_first = fatfs_entry_cluster(e);
            gone_clusters = (90001 + fl_cluster_bytes() - 1) / fl_cluster_bytes();
            e[0] = 0xE5;
            ASSERT_EQ(fatfs_write_dir_sector(), 1);
            // A creation cut short: a cluster marked end of chain, in the first FAT only, and a
            // bad cluster that must stay marked.
            ASSERT_EQ(fatfs_find_blank_cluster(_fs.root_cluster, &orphan), 1);
            bad = orphan + 1;
            fatfs_fat_set_cluster(bad, _fs.fat32 ? 0x0FFFFFF7u : 0xFFF7u);
            set_in_first_fat_only(orphan, _fs.fat32 ? 0x0FFFFFFFu : 0xFFFFu);
        }
        std::string before = fsck_output(img);
        EXPECT_NE(before.find("Reclaimed"), std::string::npos) << before;
        EXPECT_NE(before.find("FATs differ"), std::string::npos) << before;

        {
            mounted_file m(img, true);
            ASSERT_EQ(m.result(), 0);
            uint32_t copied = 99, reclaimed = 99;
            EXPECT_EQ(fl_mend_volume(&copied, &reclaimed), 0);
            EXPECT_EQ(copied, 1u);
            EXPECT_EQ(reclaimed, gone_clusters + 1);
            EXPECT_EQ(fat_entry(gone_first), 0u);
            EXPECT_EQ(fat_entry(orphan), 0u);
            EXPECT_EQ(fat_entry(bad), _fs.fat32 ? 0x0FFFFFF7u : 0xFFF7u);
        }
        expect_fsck_clean(img);
        {
            mounted_file m(img, true);
            ASSERT_EQ(m.result(), 0);
            EXPECT_EQ(lib_read("/EFI/BOOT/KEEP.EFI"), keep);
            EXPECT_EQ(lib_read("/ROOT.TXT"), root);
            EXPECT_EQ(lib_read("/EFI/BOOT/GONE.EFI"), "<missing>");
            // A mended volume is left alone by the next mend.
            uint32_t copied = 99, reclaimed = 99;
            EXPECT_EQ(fl_mend_volume(&copied, &reclaimed), 0);
            EXPECT_EQ(copied, 0u);
            EXPECT_EQ(reclaimed, 0u);
            EXPECT_EQ(g_writes, 0u);
        }
    }
}

TEST(FatMend, SharedClustersLeaveEveryClusterAsItWas)
{
    FAT_SKIP_WITHOUT_TOOLS();
    for (const mend_case &c : kVolumes) {
        SCOPED_TRACE(c.name);
        filled_volume v(c);
        ASSERT_TRUE(v.ok);
        const std::string &img = v.img;
        uint32_t orphan = 0;
        {
            mounted_file m(img, true);
            ASSERT_EQ(m.result(), 0);
            // GONE.EFI's entry names KEEP.EFI's first cluster: its own chain is lost, and the two
            // entries share a chain, which the walk does not take apart.
            uint8_t *keep = boot_entry("KEEP    EFI");
            ASSERT_NE(keep, nullptr);
            uint32_t shared = fatfs_entry_cluster(keep);
            uint8_t *gone = boot_entry("GONE    EFI");
            ASSERT_NE(gone, nullptr);
            fat_put16(gone + 20, (uint16_t)(shared >> 16));
            fat_put16(gone + 26, (uint16_t)shared);
            ASSERT_EQ(fatfs_write_dir_sector(), 1);
            ASSERT_EQ(fatfs_find_blank_cluster(_fs.root_cluster, &orphan), 1);
            set_in_first_fat_only(orphan, _fs.fat32 ? 0x0FFFFFFFu : 0xFFFFu);
        }
        std::vector<unsigned char> before = tarn_test::read_file(img);
        {
            mounted_file m(img, true);
            ASSERT_EQ(m.result(), 0);
            uint32_t copied = 99, reclaimed = 99;
            EXPECT_EQ(fl_mend_volume(&copied, &reclaimed), -2);
            EXPECT_EQ(reclaimed, 0u);
            // The copies are put in step all the same: the first FAT is what every reader uses.
            EXPECT_EQ(copied, 1u);
            EXPECT_EQ(fat_entry(orphan), _fs.fat32 ? 0x0FFFFFFFu : 0xFFFFu);
        }
        std::vector<unsigned char> after = tarn_test::read_file(img);
        ASSERT_EQ(before.size(), after.size());
        size_t fat_copy = (size_t)_fs.fat_start_sector * 512 + (size_t)_fs.fat_sectors * 512;
        size_t differing = 0;
        for (size_t k = 0; k < before.size(); k++)
            differing += before[k] != after[k] && (k < fat_copy || k >= fat_copy + (size_t)_fs.fat_sectors * 512);
        EXPECT_EQ(differing, 0u) << "bytes outside the second FAT changed";
    }
}

// A first FAT with a torn or unreadable sector is no newer state of its copy: the mend writes
// nothing at all, so the copy still describes every file.
TEST(FatMend, DamagedFirstFatIsNeverCopied)
{
    FAT_SKIP_WITHOUT_TOOLS();
    enum damage { ZEROS, RANDOM_BYTES, UNREADABLE };
    const struct {
        const char *name;
        damage kind;
        int result;
    } kinds[] = {{"torn to zeros", ZEROS, -3}, {"torn to random bytes", RANDOM_BYTES, -3}, {"unreadable", UNREADABLE, -1}};
    for (const mend_case &c : kVolumes) {
        for (const auto &k : kinds) {
            SCOPED_TRACE(std::string(c.name) + ", " + k.name);
            filled_volume v(c);
            ASSERT_TRUE(v.ok);
            uint32_t torn = 0;
            {
                mounted_file m(v.img, true);
                ASSERT_EQ(m.result(), 0);
                // The sector of the first FAT that holds the link behind KEEP.EFI's first cluster.
                uint8_t *e = boot_entry("KEEP    EFI");
                ASSERT_NE(e, nullptr);
                uint32_t per = _fs.fat32 ? 128 : 256;
                torn = _fs.fat_start_sector + (fatfs_entry_cluster(e) + 1) / per;
                std::vector<uint8_t> bytes = k.kind == RANDOM_BYTES ? pattern(512, 5) : std::vector<uint8_t>(512, 0);
                if (k.kind != UNREADABLE) {
                    ASSERT_EQ(file_write(torn, bytes.data(), 1), 1);
                }
            }
            std::vector<unsigned char> before = tarn_test::read_file(v.img);
            {
                mounted_file m(v.img, true);
                ASSERT_EQ(m.result(), 0);
                if (k.kind == UNREADABLE)
                    g_unreadable_sector = torn;
                uint32_t copied = 99, reclaimed = 99;
                EXPECT_EQ(fl_mend_volume(&copied, &reclaimed), k.result);
                EXPECT_EQ(copied, 0u);
                EXPECT_EQ(reclaimed, 0u);
                EXPECT_EQ(g_writes, 0u);
            }
            EXPECT_TRUE(tarn_test::read_file(v.img) == before) << "the volume changed";
        }
    }
}

// A freed cluster counts as reclaimed only once its FAT sector reached every copy: a write that
// fails leaves the clusters of that sector uncounted and the mend reports the medium failure.
TEST(FatMend, ReclaimedCountsOnlyWrittenClusters)
{
    FAT_SKIP_WITHOUT_TOOLS();
    for (const mend_case &c : kVolumes) {
        SCOPED_TRACE(c.name);
        filled_volume v(c);
        ASSERT_TRUE(v.ok);
        mounted_file m(v.img, true);
        ASSERT_EQ(m.result(), 0);
        uint8_t *e = boot_entry("GONE    EFI");
        ASSERT_NE(e, nullptr);
        uint32_t first = fatfs_entry_cluster(e);
        e[0] = 0xE5;
        ASSERT_EQ(fatfs_write_dir_sector(), 1);
        // GONE.EFI's chain is lost now; the second FAT's sector of its last cluster cannot be
        // written, so only the clusters in FAT sectors before that one can be given back.
        uint32_t per = _fs.fat32 ? 128 : 256, last = 0;
        ASSERT_EQ(fatfs_chain_last(first, &last), 1);
        uint32_t before_failing = 0;
        for (uint32_t cl = first; cl != FAT_CHAIN_END; cl = fatfs_find_next_cluster(cl))
            before_failing += cl / per < last / per;
        g_unwritable_sector = _fs.fat_start_sector + _fs.fat_sectors + last / per;
        uint32_t copied = 99, reclaimed = 99;
        EXPECT_EQ(fl_mend_volume(&copied, &reclaimed), -1);
        EXPECT_EQ(reclaimed, before_failing);
    }
}

// A file's chain that runs into a free entry in both FATs is broken, not ended: the clusters behind
// the break may still hold the rest of the file, so nothing is freed.
TEST(FatMend, BrokenChainFreesNothing)
{
    FAT_SKIP_WITHOUT_TOOLS();
    for (const mend_case &c : kVolumes) {
        SCOPED_TRACE(c.name);
        filled_volume v(c);
        ASSERT_TRUE(v.ok);
        uint32_t second = 0;
        {
            mounted_file m(v.img, true);
            ASSERT_EQ(m.result(), 0);
            uint8_t *e = boot_entry("KEEP    EFI");
            ASSERT_NE(e, nullptr);
            second = fatfs_find_next_cluster(fatfs_entry_cluster(e));
            ASSERT_TRUE(fatfs_cluster_valid(second));
            ASSERT_EQ(fatfs_fat_set_cluster(second, 0), 1);
        }
        mounted_file m(v.img, true);
        ASSERT_EQ(m.result(), 0);
        uint32_t copied = 99, reclaimed = 99;
        EXPECT_EQ(fl_mend_volume(&copied, &reclaimed), -2);
        EXPECT_EQ(copied, 0u);
        EXPECT_EQ(reclaimed, 0u);
        EXPECT_EQ(g_writes, 0u);
    }
}
