#include "disk_contents.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "part_table.h"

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
        unsigned c = e.Name[2 * i] | (e.Name[2 * i + 1] << 8);
        if (c == 0)
            break;
        name += (c >= 0x20 && c < 0x7F && c != '"') ? static_cast<char>(c) : '?';
    }
    return name;
}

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

void finish(char *out, size_t len, const char *style, int count, const std::string &list)
{
    if (count == 0)
        snprintf(out, len, "%s: no partitions", style);
    else
        snprintf(out, len, "%s: %d partition%s (%s)", style, count, count == 1 ? "" : "s", list.c_str());
}

} // namespace

void tarnwick_describe_partitions(const tarnwick_disk *disk, char *out, size_t len)
{
    tarn_mbr_sector mbr;
    memcpy(&mbr, disk->head_sectors, sizeof(mbr));
    if (mbr.BootSignature[0] != 0x55 || mbr.BootSignature[1] != 0xAA) {
        snprintf(out, len, "no partition table");
        return;
    }
    std::string list;
    int count = 0;
    if (mbr.PartTbl[0].FsFlag == 0xEE) {
        tarn_gpt_header head;
        memcpy(&head, disk->head_sectors + 512, sizeof(head));
        if (memcmp(head.Signature, "EFI PART", 8) != 0) {
            snprintf(out, len, "GPT (unreadable header)");
            return;
        }
        for (int i = 0; i < 128; i++) {
            tarn_gpt_entry e;
            memcpy(&e, disk->head_sectors + 1024 + i * sizeof(e), sizeof(e));
            static const uint8_t zero[16] = {0};
            if (memcmp(e.PartType, zero, 16) == 0 || e.LastLBA < e.StartLBA)
                continue;
            count++;
            add_part(list, i + 1, (e.LastLBA - e.StartLBA + 1) * 512ULL, entry_name(e));
        }
        finish(out, len, "GPT", count, list);
        return;
    }
    for (int i = 0; i < 4; i++) {
        const tarn_mbr_entry &e = mbr.PartTbl[i];
        if (e.FsFlag == 0 || e.SectorCount == 0)
            continue;
        count++;
        add_part(list, i + 1, static_cast<unsigned long long>(e.SectorCount) * 512ULL, "");
    }
    finish(out, len, "MBR", count, list);
}
