// Alignment, sector sizes and the CHS fields of MBR entries.
#include <cstdarg>
#include <cstdio>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "table_log.h"

void tarn_table_say(tarn_table_log log, int level, const char *fmt, ...)
{
    // A null callback drops the message before any formatting is done, so callers can pass their
    // log through unchecked.
    if (!log)
        return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf bounds the text to the array, so a longer message reaches the callback cut to 511
    // characters.
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    log(level, text);
}

uint32_t tarn_table_align_sectors(uint32_t logical_bytes, uint32_t physical_bytes, int align_4kb)
{
    if (!align_4kb)
        return 1;
    uint32_t unit = 4096;
    // A physical sector larger than 4 KiB (a power of two up to 1 MiB) is the unit instead.
    if (physical_bytes > unit && physical_bytes <= 1048576 && (physical_bytes & (physical_bytes - 1)) == 0)
        unit = physical_bytes;
    // The logical size is compared last and can only raise the unit. Sizes of 512 and 4096 keep
    // 4096, which gives 8 sectors; a physical size of 8192 gives 16.
    if (logical_bytes > unit)
        unit = logical_bytes;
    return unit / 512;
}

uint32_t tarn_table_device_align(int fd, int align_4kb)
{
    struct stat st;
    int logical = 512;
    unsigned int physical = 512;
    if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
        if (ioctl(fd, BLKSSZGET, &logical) != 0 || logical <= 0)
            logical = 512;
        if (ioctl(fd, BLKPBSZGET, &physical) != 0 || physical == 0)
            physical = 512;
    }
    return tarn_table_align_sectors(static_cast<uint32_t>(logical), physical, align_4kb);
}

int tarn_table_is_4kn(uint32_t logical_bytes)
{
    return logical_bytes == 4096;
}

uint32_t tarn_table_sector_bytes(int fd)
{
    struct stat st;
    int logical = 512;
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || ioctl(fd, BLKSSZGET, &logical) != 0)
        return 512;
    if (logical < 512 || logical > 65536 || (logical & (logical - 1)) != 0)
        return 512;
    return static_cast<uint32_t>(logical);
}

uint32_t tarn_table_mbr_heads(uint64_t disk_sectors)
{
    // The divisions round down. A disk of 2097152 sectors has 33288 tracks of 63; 32 heads leave
    // 1040 cylinders, too many, and 64 leave 520, so the answer is 64.
    uint64_t cylinders = disk_sectors / 63;
    for (uint32_t heads = 8; heads <= 128; heads *= 2)
        if (cylinders / heads <= 1024)
            return heads;
    return 255;
}

void tarn_table_fill_mbr_entry(tarn_mbr_entry *e, uint8_t active, uint8_t type, uint32_t start, uint32_t count,
                               uint32_t heads)
{
    tarn_chs first = tarn_lba_to_chs(start, heads);
    // The end is inclusive, hence the minus 1: start 2048 with count 65536 ends at 67583. The sum
    // is widened first because two 32-bit values can exceed 32 bits.
    tarn_chs last = tarn_lba_to_chs(static_cast<uint64_t>(start) + count - 1, heads);
    e->Active = active;
    e->StartHead = static_cast<uint8_t>(first.head);
    e->StartSectorCylinder = tarn_chs_pack(first.sector, first.cylinder);
    e->FsFlag = type;
    e->EndHead = static_cast<uint8_t>(last.head);
    e->EndSectorCylinder = tarn_chs_pack(last.sector, last.cylinder);
    e->StartSectorId = start;
    e->SectorCount = count;
}
