// Building the partition table of an install through the table library, from the package's
// first-sector template.
#include "layout.h"

#include "log.h"
#include "startup.h"

void tarnwick_table_log(int level, const char *text)
{
    tarnwick_syslog(level == TARN_TABLE_FAILED ? 1 : level, "%s", text);
}

tarnwick_layout tarnwick_build_gpt_image(uint64_t disk_bytes, uint64_t reserve_bytes, uint32_t align,
                                         tarn_gpt_image *img)
{
    return tarn_table_build_gpt(disk_bytes, reserve_bytes, align, g_mbr_template, img, tarnwick_table_log);
}

tarnwick_layout tarnwick_build_mbr_sector(uint64_t disk_bytes, uint64_t reserve_bytes, uint32_t align,
                                          tarn_mbr_sector *mbr)
{
    return tarn_table_build_mbr(disk_bytes, reserve_bytes, align, g_mbr_template, mbr, tarnwick_table_log);
}
