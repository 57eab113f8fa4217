#include "data_volume.h"

#include "cmdline.h"
#include "ntfs_locate.h"

#include <cstdio>

bool live_parse_data_id(const std::string &text, live_data_id *id) {
  unsigned exfat = 0;
  if (live_parse_serial(text, &exfat)) {
    id->ntfs = false;
    id->serial = exfat;
    return true;
  }
  if (text.size() != 16) return false;
  uint64_t v = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9') d = unsigned(c - '0');
    else if (c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
    else return false;
    v = (v << 4) | d;
  }
  id->ntfs = true;
  id->serial = v;
  return true;
}

std::string live_data_id_text(const live_data_id &id) {
  char buf[24];
  if (id.ntfs)
    snprintf(buf, sizeof buf, "%016llx", (unsigned long long)id.serial);
  else
    snprintf(buf, sizeof buf, "%04x-%04x", unsigned(id.serial >> 16), unsigned(id.serial & 0xFFFF));
  return buf;
}

bool live_data_id_matches(const uint8_t sector[512], const live_data_id &id) {
  if (id.ntfs) {
    uint64_t serial = 0;
    return tarn_ntfs::ntfs_boot_sector_serial(sector, &serial) && serial == id.serial;
  }
  uint32_t serial = 0;
  return tarn_exfat::exfat_boot_sector_serial(sector, &serial) && serial == id.serial;
}

bool live_locate_file(const live_volume &vol, const live_data_id &id, const std::string &path,
                      size_t max_pieces, std::vector<tarn_exfat::exfat_extent> *pieces,
                      uint64_t *size, std::string *err, bool *volume_unreadable) {
  pieces->clear();
  bool unused = false;
  bool *unreadable = volume_unreadable ? volume_unreadable : &unused;
  *unreadable = false;
  if (!id.ntfs) {
    tarn_exfat::exfat_volume fs;
    if (!tarn_exfat::exfat_volume_open(&fs, vol.fd, vol.bytes, err)) {
      *unreadable = true;
      return false;
    }
    return tarn_exfat::exfat_locate_file(fs, path, max_pieces, pieces, size, err);
  }
  tarn_ntfs::ntfs_volume fs;
  std::vector<tarn_ntfs::ntfs_extent> found;
  if (!tarn_ntfs::ntfs_volume_open(&fs, vol.fd, vol.bytes, err)) {
    *unreadable = true;
    return false;
  }
  if (!tarn_ntfs::ntfs_locate_file(fs, path, max_pieces, &found, size, err))
    return false;
  // NTFS clusters are whole sectors: every piece but the last is a multiple of 512 bytes
  for (const tarn_ntfs::ntfs_extent &e : found) pieces->push_back({e.offset, e.length});
  return true;
}
