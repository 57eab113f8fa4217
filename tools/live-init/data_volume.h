#pragma once
// The data partition as the menu names it (tarnwick.data=): an exFAT volume serial as GRUB prints
// it ("1a2b-3c4d") or an NTFS one (16 hex digits), and the lookup of a file on it with the reader
// of its file system.
#include "exfat_locate.h"
#include "volume_scan.h"

#include <cstdint>
#include <string>
#include <vector>

struct live_data_id {
  bool ntfs = false;
  uint64_t serial = 0;
};

// Parses the serial as GRUB prints it for an exFAT or an NTFS volume; false for anything else.
bool live_parse_data_id(const std::string &text, live_data_id *id);

// The serial as GRUB prints it, for messages.
std::string live_data_id_text(const live_data_id &id);

// True when the first sector is the boot sector of the volume id names.
bool live_data_id_matches(const uint8_t sector[512], const live_data_id &id);

// Finds the regular file at path on the volume and lists its bytes in file order (device byte
// offsets); *size gets its length. False with *err when the volume or the file cannot be used;
// *volume_unreadable (when given) tells the first from the second.
bool live_locate_file(const live_volume &vol, const live_data_id &id, const std::string &path,
                      size_t max_pieces, std::vector<tarn_exfat::exfat_extent> *pieces,
                      uint64_t *size, std::string *err, bool *volume_unreadable = nullptr);
