#pragma once
// The up-case table every new volume gets: the recommended table in its compressed form
// (identity runs packed as 0xFFFF, count), written to disk unchanged.
#include <cstddef>
#include <cstdint>

namespace tarn_exfat {

const size_t upcase_table_size = 5836;
const uint32_t upcase_table_checksum = 0xE619D30D;

extern const uint8_t upcase_table[upcase_table_size];

} // namespace tarn_exfat
