/*
 * Turns the raw sectors saved in a disk record into a partition summary, without opening the
 * device. tarnwick_read_partitions tells GPT from MBR, collects the used entries and formats each
 * one through add_part and tarnwick_size_text. tarnwick_describe_partitions runs it and words the
 * result as one line, so both show the disk as it was when the record was filled.
 */
#include "disk_contents.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "part_table.h"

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

// n is the slot number in the table, so numbers can skip where entries are unused.
void add_part(std::string &list, int n, unsigned long long bytes, const std::string &name)
{
    char size[32];
    tarnwick_size_text(bytes, size, sizeof(size));
    if (!list.empty())
        list += ", ";
    list += std::to_string(n) + ": " + size;
    if (!name.empty())
        list += " \"" + name + "\"";
}

} // namespace

void tarnwick_read_partitions(const tarnwick_disk *disk, tarnwick_partitions *out)
{
    // Clearing leaves style null, which means no partition table when the boot signature is
    // missing.
    memset(out, 0, sizeof(*out));
    out->readable = 1;
    tarn_mbr_sector mbr;
    memcpy(&mbr, disk->head_sectors, sizeof(mbr));
    if (mbr.BootSignature[0] != 0x55 || mbr.BootSignature[1] != 0xAA)
        return;
    std::string list;
    // Type 0xEE in the first MBR entry marks the protective MBR of a GPT disk.
    if (mbr.PartTbl[0].FsFlag == 0xEE) {
        out->style = "GPT";
        tarn_gpt_header head;
        memcpy(&head, disk->head_sectors + 512, sizeof(head));
        if (memcmp(head.Signature, "EFI PART", 8) != 0) {
            out->readable = 0;
            return;
        }
        for (int i = 0; i < 128; i++) {
            tarn_gpt_entry e;
            memcpy(&e, disk->head_sectors + 1024 + i * sizeof(e), sizeof(e));
            static const uint8_t zero[16] = {0};
            // An all-zero type GUID marks an unused entry. The range test keeps the unsigned
            // subtraction below from wrapping.
            if (memcmp(e.PartType, zero, 16) == 0 || e.LastLBA < e.StartLBA)
                continue;
            out->count++;
            // LastLBA is inclusive, hence the + 1: sectors 2048 to 4095 are 2048 sectors, shown as
            // "1 MB".
            add_part(list, i + 1, (e.LastLBA - e.StartLBA + 1) * 512ULL, entry_name(e));
        }
    } else {
        out->style = "MBR";
        for (int i = 0; i < 4; i++) {
            const tarn_mbr_entry &e = mbr.PartTbl[i];
            if (e.FsFlag == 0 || e.SectorCount == 0)
                continue;
            out->count++;
            add_part(list, i + 1, static_cast<unsigned long long>(e.SectorCount) * 512ULL, "");
        }
    }
    // A long list is cut to fit the field, while count still covers all entries found.
    snprintf(out->list, sizeof(out->list), "%s", list.c_str());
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
