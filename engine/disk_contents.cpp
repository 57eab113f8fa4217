#include "disk_contents.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "disk.h"
#include "part_table.h"
#include "tables.h"

// The MB figure is cut down, the GB figure rounded to one decimal: 1073741823 bytes give "1023
// MB", 1610612736 give "1.5 GB".
void tarnwick_size_text(unsigned long long bytes, char *out, size_t len)
{
    if (bytes < (1ULL << 30))
        snprintf(out, len, "%llu MB", bytes >> 20);
    else
        snprintf(out, len, "%.1f GB", static_cast<double>(bytes) / (1ULL << 30));
}

namespace {

// The GPT name as printable ASCII; other characters become '?'.
std::string entry_name(const tarn_gpt_entry &e)
{
    std::string name;
    for (int i = 0; i < 36; i++) {
        // GPT names are 16-bit little-endian units, so the second byte is the high one. A zero
        // unit ends a name shorter than 36 units.
        unsigned c = e.Name[2 * i] | (e.Name[2 * i + 1] << 8);
        if (c == 0)
            break;
        // A double quote is replaced too, because add_part puts the name in quotes.
        name += (c >= 0x20 && c < 0x7F && c != '"') ? static_cast<char>(c) : '?';
    }
    return name;
}

// Bytes of the sectors first to last; 0 for an entry that ends before it starts, and no wrap for
// figures no disk has.
unsigned long long sectors_bytes(uint64_t first, uint64_t last, uint64_t sector)
{
    if (last < first)
        return 0;
    uint64_t count = last - first + 1;
    return count == 0 || count > UINT64_MAX / sector ? UINT64_MAX : count * sector;
}

// Room in the list for " and 4294967295 more" behind the last entry that fits.
const size_t kMoreRoom = 24;

// Appends one partition unless the list is full: true when it was added. Once one did not fit,
// none behind it is added, so the list stays in the table's order and " and N more" counts them.
bool add_part(std::string &list, bool &full, int n, unsigned long long bytes, const std::string &name)
{
    char size[32];
    tarnwick_size_text(bytes, size, sizeof(size));
    std::string part = (list.empty() ? "" : ", ") + std::to_string(n) + ": " + size;
    if (!name.empty())
        part += " \"" + name + "\"";
    full = full || list.size() + part.size() + kMoreRoom >= sizeof(tarnwick_partitions::list);
    if (!full)
        list += part;
    return !full;
}

} // namespace

void tarnwick_list_partitions(const tarn_table *t, tarnwick_partitions *out)
{
    memset(out, 0, sizeof(*out));
    out->readable = 1;
    const tarn_mbr_sector &mbr = t->head.ProtectiveMbr;
    if (t->head_len < sizeof(mbr) || mbr.BootSignature[0] != 0x55 || mbr.BootSignature[1] != 0xAA)
        return;
    const uint64_t sector = t->sector_bytes ? t->sector_bytes : 512;
    std::string list;
    bool full = false;
    int listed = 0;
    if (mbr.PartTbl[0].FsFlag == TARN_MBR_TYPE_PROTECTIVE) {
        out->style = "GPT";
        if (!t->style || !t->usable) {
            out->readable = 0;
            return;
        }
        // The reader holds the first 128 entries, whatever their size on the disk; it counts all.
        uint32_t held = t->entry_count < 128 ? t->entry_count : 128;
        static const uint8_t unused[16] = {0};
        for (uint32_t i = 0; i < held; i++) {
            const tarn_gpt_entry &e = t->table.Entries[i];
            if (memcmp(e.PartType, unused, 16) == 0 && memcmp(e.PartGuid, unused, 16) == 0)
                continue;
            out->count++;
            listed += add_part(list, full, static_cast<int>(i) + 1, sectors_bytes(e.StartLBA, e.LastLBA, sector),
                               entry_name(e));
        }
        // The entries past the first 128 are counted by the reader, not held.
        if (t->used_entries > static_cast<uint32_t>(out->count))
            out->count = static_cast<int>(t->used_entries);
    } else {
        out->style = "MBR";
        for (int i = 0; i < 4; i++) {
            const tarn_mbr_entry &e = mbr.PartTbl[i];
            if (e.FsFlag == 0 || e.SectorCount == 0)
                continue;
            out->count++;
            listed += add_part(list, full, i + 1, e.SectorCount * sector, "");
        }
    }
    if (out->count > listed)
        list += " and " + std::to_string(out->count - listed) + " more";
    snprintf(out->list, sizeof(out->list), "%s", list.c_str());
}

void tarnwick_read_partitions(const tarnwick_disk *disk, tarnwick_partitions *out)
{
    *out = disk->partitions;
}

void tarnwick_describe_partitions(const tarnwick_disk *disk, char *out, size_t len)
{
    tarnwick_partitions p;
    tarnwick_read_partitions(disk, &p);
    // A null style must be caught first, since the other branches print it.
    if (!p.style)
        snprintf(out, len, "no partition table");
    else if (!p.readable)
        snprintf(out, len, "%s (unreadable header)", p.style);
    else if (p.count == 0)
        snprintf(out, len, "%s: no partitions", p.style);
    else
        snprintf(out, len, "%s: %d partition%s (%s)", p.style, p.count, p.count == 1 ? "" : "s", p.list);
}
