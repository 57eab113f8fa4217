// Mounting: result codes, the FAT type by cluster count, a partition table in front, the print
// hook, and geometry that must be refused.
#include "fat_test_helpers.h"

#include <stdarg.h>

using namespace fat_test;

namespace {

// Boot sector fields for volumes that live in g_mem. A test takes a consistent set from
// geometry_for, may spoil it, writes it with put_boot_sector and mounts it through mount_mem,
// whose result code is then compared.
struct bpb {
    uint16_t bytes_per_sector = 512;
    uint8_t sectors_per_cluster = 1;
    uint16_t reserved = 1;
    uint8_t fats = 2;
    uint16_t root_entries = 512;
    uint32_t total = 0;
    uint32_t fat_sectors = 0;
    uint32_t root_cluster = 2;
};

// A boot sector with the given geometry at `at` in g_mem, which grows to hold it.
void put_boot_sector(const bpb &b, uint32_t at = 0)
{
    // Growing keeps what is already there, so a partition table in sector 0 survives a boot sector
    // written at 2048.
    if (g_mem.size() < (size_t)(at + 1) * 512)
        g_mem.resize((size_t)(at + 1) * 512);
    uint8_t *s = g_mem.data() + (size_t)at * 512;
    memset(s, 0, 512);
    s[0] = 0xEB;
    fat_put16(s + 11, b.bytes_per_sector);
    s[13] = b.sectors_per_cluster;
    fat_put16(s + 14, b.reserved);
    s[16] = b.fats;
    fat_put16(s + 17, b.root_entries);
    fat_put32(s + 32, b.total);
    // No root entries selects the FAT32 layout; the 16-bit FAT size at 22 then stays zero from the
    // memset.
    if (b.root_entries) {
        fat_put16(s + 22, (uint16_t)b.fat_sectors);
    } else {
        fat_put32(s + 36, b.fat_sectors);
        fat_put32(s + 44, b.root_cluster);
    }
    s[510] = 0x55;
    s[511] = 0xAA;
}

// Geometry of a volume with exactly `clusters` clusters of one sector.
bpb geometry_for(uint32_t clusters, bool fat32)
{
    bpb b;
    b.root_entries = fat32 ? 0 : 512;
    b.reserved = fat32 ? 32 : 1;
    // Two extra entries cover the reserved numbers 0 and 1, and the added sector takes the
    // remainder. For 4085 FAT16 clusters: 4087 * 2 / 512 + 1 = 16 sectors, and a total of 1 + 32 +
    // 32 + 4085 = 4150.
    b.fat_sectors = (clusters + 2) * (fat32 ? 4 : 2) / 512 + 1;
    b.total = b.reserved + 2 * b.fat_sectors + (b.root_entries * 32 + 511) / 512 + clusters;
    return b;
}

int mount_mem(bool with_read = true)
{
    fl_init();
    return fl_attach_media(with_read ? mem_read : nullptr, mem_write);
}

std::string g_printed;

void capture_print(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    // Appending collects every call since the last clear, so a second message would fail the exact
    // comparison.
    g_printed += buf;
}

TEST(FatMount, ClusterCountDecidesType)
{
    struct type_case {
        uint32_t clusters;
        int result;
        uint32_t fat32;
    } cases[] = {
        {4084, FL_MOUNT_UNSUPPORTED, 0}, {4085, 0, 0}, {65524, 0, 0}, {65525, 0, 1},
    };
    for (const type_case &c : cases) {
        g_mem.clear();
        put_boot_sector(geometry_for(c.clusters, c.clusters >= 65525));
        EXPECT_EQ(mount_mem(), c.result) << c.clusters;
        if (c.result == 0) {
            EXPECT_EQ(_fs.fat32, c.fat32) << c.clusters;
            // Clusters are numbered from 2, so 4085 of them end at 4086.
            EXPECT_EQ(_fs.last_cluster, c.clusters + 1) << c.clusters;
        }
    }
    // Cluster numbers that read as bad or end of chain are never counted as clusters.
    g_mem.clear();
    put_boot_sector(geometry_for(0x0FFFFFFE, true));
    ASSERT_EQ(mount_mem(), 0);
    // Uncapped, the last cluster would be 0x0FFFFFFF; 0x0FFFFFF7 is the bad-cluster mark, so the
    // count stops just below it.
    EXPECT_EQ(_fs.last_cluster, 0x0FFFFFF6u);
}

TEST(FatMount, RefusedVolumesAndThePrintHook)
{
    struct refuse_case {
        const char *what;
        void (*change)(bpb *b);
        int result;
    } cases[] = {
        {"4096-byte sectors", [](bpb *b) { b->bytes_per_sector = 4096; }, FL_MOUNT_BAD_SECTOR_SIZE},
        {"no signature", nullptr, FL_MOUNT_NO_SIGNATURE},
        {"zero sectors per cluster", [](bpb *b) { b->sectors_per_cluster = 0; }, FL_MOUNT_UNSUPPORTED},
        {"no FAT", [](bpb *b) { b->fats = 0; }, FL_MOUNT_UNSUPPORTED},
        {"FATs larger than the volume", [](bpb *b) { b->fat_sectors = 0xFFFF; b->total = 70000; },
         FL_MOUNT_UNSUPPORTED},
        {"FAT32 root outside the clusters", [](bpb *b) { b->root_cluster = 0x0FFFFFF0; },
         FL_MOUNT_UNSUPPORTED},
    };
    fl_set_print_hook(capture_print);
    for (const refuse_case &c : cases) {
        g_mem.clear();
        bpb b = geometry_for(70000, true);
        if (c.change)
            c.change(&b);
        put_boot_sector(b);
        // The signature is not a bpb field, so this case damages the sector after it is written.
        if (!c.change)
            g_mem[511] = 0;
        g_printed.clear();
        EXPECT_EQ(mount_mem(), c.result) << c.what;
        EXPECT_EQ(g_printed, "FAT_FS: Error could not load FAT details (" + std::to_string(c.result) + ")!\r\n")
            << c.what;
        EXPECT_EQ(fl_fopen("/x", "r"), nullptr) << c.what;
    }
    g_mem.clear();
    EXPECT_EQ(mount_mem(), FL_MOUNT_READ_FAILED);
    // The volume is valid again, which leaves the null read callback as the only cause of failure.
    put_boot_sector(geometry_for(70000, true));
    EXPECT_EQ(mount_mem(false), FL_MOUNT_READ_FAILED);
    fl_set_print_hook(nullptr);
}

TEST(FatMount, PartitionTableInFront)
{
    g_mem.assign(512, 0);
    g_mem[450] = 0x0C;
    fat_put32(g_mem.data() + 454, 2048);
    g_mem[510] = 0x55;
    g_mem[511] = 0xAA;
    put_boot_sector(geometry_for(70000, true), 2048);
    ASSERT_EQ(mount_mem(), 0);
    EXPECT_EQ(_fs.volume_start_sector, 2048u);
    EXPECT_EQ(_fs.fat_start_sector, 2048u + 32);

    // A type outside the list: sector 0 is taken for the boot sector itself.
    g_mem[450] = 0x83;
    // Bytes 11 and 12 of sector 0 are zero, so the sector size reads as 0 while the signature
    // still passes.
    EXPECT_EQ(mount_mem(), FL_MOUNT_BAD_SECTOR_SIZE);
}

} // namespace
