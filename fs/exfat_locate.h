#pragma once
// Read-only lookup of one file on an exFAT volume: where its bytes lie on the device, as a list of
// byte ranges. Used where no exFAT driver is at hand (the live systems' early boot). Every field
// read from the volume is checked before use; directories, chains and tables are read in bounded
// amounts, so a damaged or hostile volume yields an error message, never a hang or an overrun.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarn_exfat {

// The boot sector's geometry, checked against itself and the device.
struct exfat_volume {
  int fd = -1;                   // the device or image holding the volume from byte 0
  uint64_t device_bytes = 0;
  uint32_t bytes_per_sector = 0;
  uint32_t cluster_bytes = 0;
  uint64_t fat_offset = 0;       // byte offset of the active FAT
  uint64_t heap_offset = 0;      // byte offset of cluster 2
  uint32_t cluster_count = 0;
  uint32_t root_cluster = 0;
  uint32_t serial = 0;
  std::vector<uint16_t> upcase;  // 65536 entries once the volume is open
};

// One piece of a file: length bytes at byte offset of the device.
struct exfat_extent {
  uint64_t offset;
  uint64_t length;
};

// Largest directory read whole during a lookup; exFAT allows 256 MiB, a folder of ISO files
// needs a few kilobytes.
constexpr uint64_t kExfatLocateMaxDirBytes = 32ull << 20;

// Reads and checks the boot sector (fields, signature, boot-region checksum) and loads the
// up-case table of the root directory. device_bytes is the size of the device behind fd. On
// failure returns false with a message in *err.
bool exfat_volume_open(exfat_volume *vol, int fd, uint64_t device_bytes, std::string *err);

// Only the first sector: true when it is an exFAT boot sector; *serial gets its volume serial
// number. Used to pick the one volume among a machine's block devices before opening it.
bool exfat_boot_sector_serial(const uint8_t sector[512], uint32_t *serial);

// Finds the regular file at path ("/dir/name.iso", UTF-8, components compared without regard to
// case as exFAT does, through the volume's up-case table) and lists its bytes in file order,
// adjacent clusters merged; the last range ends with the file's last byte. *size gets the file's
// length. Fails (false, *err) on a missing or damaged entry, a directory, a file that is empty or
// not completely written, a broken cluster chain, or more than max_extents ranges.
bool exfat_locate_file(const exfat_volume &vol, const std::string &path, size_t max_extents,
                       std::vector<exfat_extent> *extents, uint64_t *size, std::string *err);

// Splits an absolute UTF-8 path into its components as UTF-16 names. Fails on invalid UTF-8,
// an empty path, "." or ".." components and names longer than 255 UTF-16 units.
bool exfat_path_components(const std::string &path, std::vector<std::u16string> *names,
                           std::string *err);
// A name of such a path as UTF-8 again, for messages (surrogate pairs joined).
std::string exfat_name_utf8(const std::u16string &name);

} // namespace tarn_exfat
