#pragma once
// Read-only lookup of one file on an NTFS volume: where its bytes lie on the device, as a list of
// byte ranges, for the live systems' early boot, where no NTFS driver is at hand (the exFAT
// counterpart is exfat_locate.h). Every field read from the volume is checked before use: the
// boot sector against itself and the device, each MFT record's update sequence, every attribute's
// offsets and lengths, every data run against the volume's clusters; index nodes, MFT records and
// runs are visited in bounded numbers, so a damaged or hostile volume yields an error message,
// never a hang or an overrun.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarn_ntfs {

// A run of clusters of an attribute's data: vcn .. vcn + count - 1 lie at lcn .. lcn + count - 1.
struct ntfs_run {
  uint64_t vcn;
  uint64_t lcn;
  uint64_t count;
};

// The boot sector's geometry, checked against itself and the device, and the runs of $MFT.
struct ntfs_volume {
  int fd = -1;                   // the device or image holding the volume from byte 0
  uint64_t device_bytes = 0;
  uint32_t sector_bytes = 0;
  uint32_t cluster_bytes = 0;
  uint32_t record_bytes = 0;     // of one MFT record
  uint32_t index_block_bytes = 0;
  uint64_t total_clusters = 0;
  uint64_t serial = 0;
  std::vector<ntfs_run> mft_runs;
  std::vector<uint16_t> upcase;  // 65536 entries once the volume is open
};

// One piece of a file: length bytes at byte offset of the device.
struct ntfs_extent {
  uint64_t offset;
  uint64_t length;
};

// Only the first sector: true when it is an NTFS boot sector; *serial gets its volume serial
// number (GRUB prints it as 16 hex digits).
bool ntfs_boot_sector_serial(const uint8_t sector[512], uint64_t *serial);

// Reads and checks the boot sector and $MFT's own record, and loads the volume's up-case table
// ($UpCase). device_bytes is the size of the device behind fd. On failure returns false with a
// message in *err.
bool ntfs_volume_open(ntfs_volume *vol, int fd, uint64_t device_bytes, std::string *err);

// Finds the regular file at path ("/dir/name.iso", UTF-8; each name is matched exactly first,
// else without regard to case through the volume's up-case table, as Windows does) and lists its
// bytes in file order, adjacent runs merged; the last range ends with the file's last byte.
// *size gets the file's length. Fails (false, *err) on a missing or damaged record, a folder, a
// link, a file that is empty, resident in its record, compressed, encrypted, sparse or not
// completely written, or that lies in more than max_extents ranges.
bool ntfs_locate_file(const ntfs_volume &vol, const std::string &path, size_t max_extents,
                      std::vector<ntfs_extent> *extents, uint64_t *size, std::string *err);

} // namespace tarn_ntfs
