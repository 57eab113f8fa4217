/*
 * Folds bytes one at a time into a 32-bit sum; the caller carries the boot sum from sector to
 * sector, while the table sum starts at zero.
 */
#include "exfat_checksum.h"

namespace tarn_exfat {

namespace {

uint32_t rotate_add(uint32_t sum, uint8_t byte)
{
    // Sum 1 and byte 2 give 0x80000002.
    return ((sum >> 1) | (sum << 31)) + byte;
}

} // namespace

uint32_t exfat_boot_checksum_sector(uint32_t sum, const uint8_t *sector, bool is_boot_sector)
{
    for (size_t i = 0; i < 512; i++) {
        if (is_boot_sector && (i == 106 || i == 107 || i == 112))
            continue;
        sum = rotate_add(sum, sector[i]);
    }
    return sum;
}

uint32_t exfat_table_checksum(const uint8_t *bytes, size_t len)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < len; i++)
        sum = rotate_add(sum, bytes[i]);
    return sum;
}

} // namespace tarn_exfat
