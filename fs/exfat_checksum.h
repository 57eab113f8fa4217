#pragma once
// The two rotating checksums of an exFAT volume: over the boot region and over the up-case table.
#include <cstddef>
#include <cstdint>

namespace tarn_exfat {

// Adds one 512-byte sector of a boot region to the boot checksum; in the boot sector itself the
// VolumeFlags (bytes 106, 107) and PercentInUse (byte 112) are left out.
uint32_t exfat_boot_checksum_sector(uint32_t sum, const uint8_t *sector, bool is_boot_sector);

// Checksum of a table's bytes (rotate right by one bit, add the byte).
uint32_t exfat_table_checksum(const uint8_t *bytes, size_t len);

} // namespace tarn_exfat
