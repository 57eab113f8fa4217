// Sizes, positions and writers of the regions of a new volume.
#include "exfat_regions.h"

#include "disk_io.h"
#include "exfat_checksum.h"
#include "exfat_upcase_table.h"

#include <cstdlib>
#include <cstring>

namespace tarn_exfat {

// Lays out a new exFAT volume and writes its regions. Each region is a record of three functions
// for alignment, size and writing, and the list objects fixes their order; a position is found by
// adding up the regions before it. Everything is derived from param, so it must be filled in
// before a size or position is asked for and must not change until the last region is written. The
// boot sector, the FAT chains and the root directory all refer to positions of other regions, so
// the order in objects, used_clusters and fat_write has to agree. Writers return 0 on success and
// 1 on failure.
exfat_param param;

namespace {

const uint64_t sector_bytes = 512;
// Has to agree with fat_alignment: the two boot regions end at byte 12288, which rounds up to
// 65536, sector 128.
const uint32_t fat_offset_sectors = 128;
const uint32_t fat_end_of_chain = 0xFFFFFFFF;
// FAT entries 0 and 1 are reserved, so the heap's numbering starts here.
const uint32_t first_cluster = 2;

// Adds one only when there is a remainder, which avoids the overflow that a + b - 1 could cause. b
// must not be 0.
uint64_t div_round_up(uint64_t a, uint64_t b)
{
    return a / b + (a % b != 0);
}

uint64_t round_up(uint64_t a, uint64_t b)
{
    return div_round_up(a, b) * b;
}

void put_le16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Stores byte by byte, so the result does not depend on the byte order of the machine.
void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_le64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool write_at(int fd, const void *buf, size_t len, uint64_t offset)
{
    // A short write counts as a failure.
    return tarn_pwrite_full(fd, buf, len, offset) == static_cast<ssize_t>(len);
}

uint64_t volume_clusters()
{
    return static_cast<uint64_t>(param.volume_bytes) / cluster_bytes();
}

uint64_t one_sector() { return sector_bytes; }
uint64_t fat_alignment() { return 128 * sector_bytes; }
uint64_t one_cluster() { return cluster_bytes(); }

uint64_t vbr_size() { return 12 * sector_bytes; }
// Counts the clusters of the whole volume, including the space before the heap, because the heap's
// start is itself derived from this size.
uint64_t fat_size() { return volume_clusters() * 4; }
uint64_t cbm_size()
{
    // This does not recurse: get_position stops at the bitmap's start and asks only the regions
    // before it for their sizes.
    uint64_t heap = get_position(&cbm);
    uint64_t v = static_cast<uint64_t>(param.volume_bytes);
    // The comparison keeps the unsigned subtraction from wrapping when the volume ends before the
    // heap would begin.
    uint64_t clusters = v > heap ? (v - heap) / cluster_bytes() : 0;
    return div_round_up(clusters, 8);
}
uint64_t uct_size() { return upcase_table_size; }
uint64_t rootdir_size() { return cluster_bytes(); }

// Clusters the bitmap, the up-case table and the root directory take, in this order from cluster 2.
uint64_t used_clusters()
{
    uint64_t c = cluster_bytes();
    // Each part is rounded up by itself, since each begins on a cluster of its own.
    return div_round_up(cbm_size(), c) + div_round_up(uct_size(), c) + div_round_up(rootdir_size(), c);
}

uint32_t cluster_of(const exfat_region *record)
{
    // The bitmap's start is cluster 2. With 4096-byte clusters and a bitmap of 2044 bytes at
    // 131072, the up-case table lies at 135168 and is cluster 3.
    return static_cast<uint32_t>((get_position(record) - get_position(&cbm)) / cluster_bytes() + first_cluster);
}

void fill_boot_sector(uint8_t *s)
{
    uint32_t spc = uint32_t(1) << param.cluster_shift;
    uint64_t fat_sectors = div_round_up(fat_size(), sector_bytes);
    // Stretches the FAT so that the heap begins on a cluster boundary, where get_position places
    // the bitmap. For 64 MiB in 4 KiB clusters the FAT takes 128 sectors, 128 + 128 is already a
    // multiple of 8, and the heap has 16384 - 256 / 8 = 16352 clusters.
    uint32_t fat_length = static_cast<uint32_t>(round_up(fat_offset_sectors + fat_sectors, spc) - fat_offset_sectors);
    uint64_t cluster_count = volume_clusters() - (fat_offset_sectors + fat_length) / spc;
    // With clusters of 128 KiB or more the heap may begin at the volume's second cluster, and the
    // count taken from the volume size can then exceed by one what the FAT has entries for; the
    // FAT must hold an entry for every cluster of the heap plus the two reserved entries.
    uint64_t fat_entries = uint64_t(fat_length) * sector_bytes / 4;
    // Example: 2 GiB in 128 KiB clusters gives 16384 - 1 = 16383 clusters, but a FAT of 128
    // sectors has 16384 entries, so the count drops to 16382.
    if (cluster_count + 2 > fat_entries)
        cluster_count = fat_entries - 2;

    // Also provides the zeros in bytes 11 to 63 that exfat_volume_open insists on.
    memset(s, 0, sector_bytes);
    s[0] = 0xEB;
    s[1] = 0x76;
    s[2] = 0x90;
    memcpy(s + 3, "EXFAT   ", 8);
    put_le64(s + 64, param.partition_offset);
    put_le64(s + 72, static_cast<uint64_t>(param.volume_bytes) / sector_bytes);
    put_le32(s + 80, fat_offset_sectors);
    put_le32(s + 84, fat_length);
    put_le32(s + 88, static_cast<uint32_t>(get_position(&cbm) / sector_bytes));
    put_le32(s + 92, static_cast<uint32_t>(cluster_count));
    put_le32(s + 96, cluster_of(&rootdir));
    put_le32(s + 100, param.serial);
    put_le16(s + 104, 0x0100);
    put_le16(s + 106, 0);
    s[108] = static_cast<uint8_t>(param.sector_shift);
    s[109] = static_cast<uint8_t>(param.cluster_shift);
    s[110] = 1;
    s[111] = 0x80;
    s[112] = 0;
    s[510] = 0x55;
    s[511] = 0xAA;
}

// Writes one sector of a boot region at *at, adds it to the boot checksum and moves on.
bool vbr_put_sector(const exfat_target *target, uint64_t *at, const uint8_t *sector, bool is_boot_sector, uint32_t *sum,
                    const char *failure)
{
    *sum = exfat_boot_checksum_sector(*sum, sector, is_boot_sector);
    if (!write_at(target->fd, sector, sector_bytes, *at)) {
        exfat_log(target, 1, "%s", failure);
        return false;
    }
    *at += sector_bytes;
    return true;
}

// Boot sector, eight extended boot sectors, OEM parameter sector, reserved sector, checksum sector.
int vbr_write(const exfat_target *target, uint64_t region_at)
{
    uint8_t *sector = static_cast<uint8_t *>(calloc(1, sector_bytes));
    if (!sector) {
        exfat_log(target, 1, "failed to allocate sector-sized block of memory");
        return 1;
    }
    // Moves on by one sector with each successful write, so after the 11 summed sectors it points
    // at the checksum sector.
    uint64_t at = region_at;
    uint32_t sum = 0;

    fill_boot_sector(sector);
    bool ok = vbr_put_sector(target, &at, sector, true, &sum, "failed to write super block sector");

    memset(sector, 0, sector_bytes);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    // Once a write has failed, ok skips all later ones and control falls through to the free.
    for (int i = 0; ok && i < 8; i++)
        ok = vbr_put_sector(target, &at, sector, false, &sum, "failed to write a sector with boot signature");

    memset(sector, 0, sector_bytes);
    for (int i = 0; ok && i < 2; i++)
        ok = vbr_put_sector(target, &at, sector, false, &sum, "failed to write an empty sector");

    if (ok) {
        // The checksum sector is the 32-bit sum repeated 128 times; it is not part of the sum
        // itself.
        for (size_t i = 0; i < sector_bytes; i += 4)
            put_le32(sector + i, sum);
        if (!write_at(target->fd, sector, sector_bytes, at)) {
            exfat_log(target, 1, "failed to write checksum sector");
            ok = false;
        }
    }
    free(sector);
    return ok ? 0 : 1;
}

bool fat_write_entry(const exfat_target *target, uint64_t fat_at, uint64_t index, uint32_t value)
{
    uint8_t entry[4];
    put_le32(entry, value);
    if (!write_at(target->fd, entry, sizeof(entry), fat_at + index * 4)) {
        exfat_log(target, 1, "failed to write FAT entry 0x%x", value);
        return false;
    }
    return true;
}

// Chains ceil(bytes / cluster) clusters from first on; returns the cluster after the chain, 0 on failure.
uint32_t fat_write_entries(const exfat_target *target, uint64_t fat_at, uint32_t first, uint64_t bytes)
{
    uint64_t count = div_round_up(bytes, cluster_bytes());
    uint32_t cluster = first;
    for (uint64_t i = 0; i < count; i++, cluster++) {
        // Each entry names the next cluster and the last one ends the chain. 10000 bytes from
        // cluster 2 on, in 4096-byte clusters, give 2 -> 3, 3 -> 4, 4 -> end, and 5 is returned.
        uint32_t next = i + 1 == count ? fat_end_of_chain : cluster + 1;
        if (!fat_write_entry(target, fat_at, cluster, next))
            return 0;
    }
    return cluster;
}

int fat_write(const exfat_target *target, uint64_t at)
{
    // The two reserved entries carry fixed values and belong to no chain.
    if (!fat_write_entry(target, at, 0, 0xFFFFFFF8) || !fat_write_entry(target, at, 1, 0xFFFFFFFF))
        return 1;
    uint32_t next = fat_write_entries(target, at, first_cluster, cbm_size());
    // Each chain starts where the previous one ended, which gives the same cluster numbers as
    // cluster_of. A result of 0 can mean failure because real clusters start at 2.
    if (next != 0)
        next = fat_write_entries(target, at, next, uct_size());
    if (next != 0)
        next = fat_write_entries(target, at, next, rootdir_size());
    return next == 0 ? 1 : 0;
}

int cbm_write(const exfat_target *target, uint64_t at)
{
    uint64_t used = used_clusters();
    size_t len = static_cast<size_t>(div_round_up(used, 8));
    uint8_t *bitmap = static_cast<uint8_t *>(calloc(1, len));
    if (!bitmap) {
        exfat_log(target, 1, "failed to allocate bitmap of %zu bytes", len);
        return 1;
    }
    // Bit 0 of byte 0 stands for cluster 2. Ten used clusters give the bytes 0xFF, 0x03.
    for (uint64_t i = 0; i < used; i++)
        bitmap[i / 8] = static_cast<uint8_t>(bitmap[i / 8] | (1u << (i % 8)));
    int rc = 0;
    if (!write_at(target->fd, bitmap, len, at)) {
        exfat_log(target, 1, "failed to write bitmap of %zu bytes", len);
        rc = 1;
    }
    free(bitmap);
    return rc;
}

int uct_write(const exfat_target *target, uint64_t at)
{
    if (!write_at(target->fd, upcase_table, upcase_table_size, at)) {
        exfat_log(target, 1, "failed to write upcase table of %zu bytes", upcase_table_size);
        return 1;
    }
    return 0;
}

int rootdir_write(const exfat_target *target, uint64_t at)
{
    uint8_t entries[3][32];
    memset(entries, 0, sizeof(entries));

    uint8_t *label = entries[0];
    int units = 0;
    // The label ends at a zero unit or after 15 units, the most its entry can hold.
    while (units < 15 && param.label[units] != 0)
        units++;
    // Without a label the entry is marked as not in use by a clear top bit. It must not be 0x00,
    // which ends a directory and would hide the two entries after it.
    label[0] = units > 0 ? 0x83 : 0x03;
    label[1] = static_cast<uint8_t>(units);
    for (int i = 0; i < units; i++)
        put_le16(label + 2 + 2 * i, param.label[i]);

    uint8_t *bitmap = entries[1];
    bitmap[0] = 0x81;
    bitmap[1] = 0;
    put_le32(bitmap + 20, first_cluster);
    put_le64(bitmap + 24, cbm_size());

    uint8_t *upcase = entries[2];
    upcase[0] = 0x82;
    // Computed over the same bytes that uct_write stores, so a reader such as load_upcase finds
    // them matching.
    put_le32(upcase + 4, exfat_table_checksum(upcase_table, upcase_table_size));
    put_le32(upcase + 20, cluster_of(&uct));
    put_le64(upcase + 24, upcase_table_size);

    for (int i = 0; i < 3; i++) {
        if (!write_at(target->fd, entries[i], sizeof(entries[i]), at + 32 * i))
            return 1;
    }
    return 0;
}

} // namespace

const exfat_region vbr = {one_sector, vbr_size, vbr_write};
const exfat_region fat = {fat_alignment, fat_size, fat_write};
const exfat_region cbm = {one_cluster, cbm_size, cbm_write};
const exfat_region uct = {one_cluster, uct_size, uct_write};
const exfat_region rootdir = {one_cluster, rootdir_size, rootdir_write};

// The boot region appears twice, as main and backup copy, at bytes 0 and 6144. The null ends the
// list for the loops below.
const exfat_region *const objects[] = {&vbr, &vbr, &fat, &cbm, &uct, &rootdir, nullptr};

uint64_t cluster_bytes()
{
    // Shifts of 9 and 3 give 2^12 = 4096 bytes.
    return uint64_t(1) << (param.sector_shift + param.cluster_shift);
}

uint64_t get_entry_position(int index)
{
    uint64_t p = 0;
    for (int i = 0; objects[i]; i++) {
        p = round_up(p, objects[i]->alignment());
        // Returns after aligning but before asking the region for its size, which is what lets
        // cbm_size look up its own position.
        if (i == index)
            return p;
        p += objects[i]->size();
    }
    return p;
}

uint64_t get_position(const exfat_region *record)
{
    for (int i = 0; objects[i]; i++) {
        // For the boot region this finds the main copy; the backup can be reached only by its
        // index through get_entry_position.
        if (objects[i] == record)
            return get_entry_position(i);
    }
    return 0;
}

uint64_t get_layout_end()
{
    int last = 0;
    while (objects[last])
        last++;
    // The index of the null entry matches no region, so the loop runs through and yields the end
    // of the last one.
    return get_entry_position(last);
}

} // namespace tarn_exfat
