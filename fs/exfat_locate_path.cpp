// The directory side of the exFAT lookup: paths, entry sets, names, the file's byte ranges.
#include "exfat_locate_internal.h"

namespace tarn_exfat {
namespace {

// Turns a path into the byte ranges of one file. The path is split into UTF-16 names, then each
// name is looked up in the bytes of the current directory, starting at the root, and the entry
// found tells where the next directory or the file itself lies. Cluster chains and device reads go
// through exfat_cluster_runs and exfat_read_runs, which rely on the geometry and up-case table of
// a volume opened beforehand. Nothing is kept between calls.
constexpr uint8_t kEntryEnd = 0x00;
constexpr uint8_t kEntryFile = 0x85;
constexpr uint8_t kEntryStream = 0xC0;
constexpr uint8_t kEntryName = 0xC1;
constexpr uint16_t kAttrDirectory = 0x10;
constexpr uint8_t kFlagAllocation = 0x01;
constexpr uint8_t kFlagNoFatChain = 0x02;

// What a directory's entry set says about one of its files or folders.
struct dir_item {
  bool directory;
  // When set, the clusters simply follow one another and the FAT must not be consulted for them.
  bool contiguous;
  uint32_t first_cluster;
  // Bytes written so far; what the device holds between this and length is not file content.
  uint64_t valid_length;
  uint64_t length;
};

// Rotates the 16-bit sum right by one bit and adds the next byte. A set starting 0x85, 0x02 gives
// 0x0085, then 0x8000 + 0x42 + 0x02 = 0x8044.
uint16_t set_checksum(const uint8_t *set, size_t entries) {
  uint16_t sum = 0;
  for (size_t i = 0; i < entries * 32; ++i) {
    // Bytes 2 and 3 hold the stored checksum itself, so they cannot be part of the sum.
    if (i == 2 || i == 3) continue;
    sum = uint16_t(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[i]);
  }
  return sum;
}

// The caller must have matched the lengths already, as only want.size() units are compared. The
// table has 65536 entries, so every 16-bit unit is a valid index.
bool same_name(const exfat_volume &vol, const uint16_t *name, const std::u16string &want) {
  for (size_t i = 0; i < want.size(); ++i) {
    if (vol.upcase[name[i]] != vol.upcase[uint16_t(want[i])]) return false;
  }
  return true;
}

// Looks for `want` among the entry sets of one directory's bytes. Returns 1 when found (*item
// filled), 0 when absent, -1 on a damaged set that carries the name (*err).
int find_in_dir(const exfat_volume &vol, const std::vector<uint8_t> &dir, const std::u16string &want,
                dir_item *item, std::string *err) {
  size_t entries = dir.size() / 32;
  for (size_t i = 0; i < entries; ++i) {
    const uint8_t *e = &dir[i * 32];
    if (e[0] == kEntryEnd) return 0;
    if (e[0] != kEntryFile) continue;
    size_t secondary = e[1];
    // A set has one stream entry and 1 to 17 name entries (17 * 15 = 255 characters), hence 2 to
    // 18. The last test keeps the whole set inside the directory's bytes, so the reads below need
    // no further bounds checks.
    if (secondary < 2 || secondary > 18 || i + secondary >= entries) continue;
    const uint8_t *stream = e + 32;
    if (stream[0] != kEntryStream) continue;
    size_t name_len = stream[3];
    // Fifteen characters fit in a name entry: 15 need one entry, 16 need (16 + 14) / 15 = 2.
    size_t name_entries = (name_len + 14) / 15;
    if (name_len != want.size() || name_entries > secondary - 1) continue;
    uint16_t name[255];
    bool names_ok = true;
    for (size_t n = 0; n < name_entries; ++n) {
      const uint8_t *ne = e + 64 + n * 32;
      if (ne[0] != kEntryName) names_ok = false;
      for (size_t c = 0; c < 15 && n * 15 + c < name_len; ++c)
        name[n * 15 + c] = exfat_le16(ne + 2 + c * 2);
    }
    if (!names_ok || !same_name(vol, name, want)) continue;
    // The checksum is tested only after the name matched, so a damaged set of some other file does
    // not stop the lookup.
    if (set_checksum(e, secondary + 1) != exfat_le16(e + 2)) {
      *err = "its directory entry fails its checksum";
      return -1;
    }
    item->directory = (exfat_le16(e + 4) & kAttrDirectory) != 0;
    item->contiguous = (stream[1] & kFlagNoFatChain) != 0;
    item->first_cluster = exfat_le32(stream + 20);
    item->valid_length = exfat_le64(stream + 8);
    item->length = exfat_le64(stream + 24);
    // A length of 0 without an allocation is accepted; first_cluster then means nothing, and
    // exfat_locate_file tests the length before using it.
    if (!(stream[1] & kFlagAllocation) && item->length != 0) {
      *err = "its directory entry gives a length but no allocation";
      return -1;
    }
    return 1;
  }
  return 0;
}

bool read_dir(const exfat_volume &vol, uint32_t first, bool contiguous, uint64_t length,
              std::vector<uint8_t> *out, std::string *err) {
  uint64_t max_clusters = kExfatLocateMaxDirBytes / vol.cluster_bytes + 1;
  // A length of 0 stands for the root and becomes a need of 0, which makes exfat_cluster_runs
  // follow the chain to its end.
  uint64_t need = length == 0 ? 0 : (length + vol.cluster_bytes - 1) / vol.cluster_bytes;
  if (need > max_clusters) {
    *err = "a folder is larger than " + std::to_string(kExfatLocateMaxDirBytes >> 20) + " MiB";
    return false;
  }
  std::vector<cluster_run> runs;
  if (!exfat_cluster_runs(vol, first, contiguous, need, max_clusters, &runs, err)) return false;
  uint64_t bytes = 0;
  for (const cluster_run &r : runs) bytes += uint64_t(r.count) * vol.cluster_bytes;
  // The root keeps all bytes of its clusters; the search stops at the end entry instead.
  if (length != 0 && length < bytes) bytes = length;
  return exfat_read_runs(vol, runs, bytes, out, err);
}

} // namespace

std::string exfat_name_utf8(const std::u16string &name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    uint32_t c = name[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < name.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(name[++i]) - 0xDC00);
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool exfat_path_components(const std::string &path, std::vector<std::u16string> *names,
                           std::string *err) {
  names->clear();
  if (path.empty() || path[0] != '/') {
    *err = "the path does not begin with /";
    return false;
  }
  std::u16string cur;
  size_t i = 0;
  auto finish = [&]() -> bool {
    // Empty components are dropped, so "//a/" yields the single name "a".
    if (cur.empty()) return true;
    if (cur == u"." || cur == u"..") {
      *err = "the path holds a . or .. component";
      return false;
    }
    // The limit matches the one-byte name length of a stream entry and the name buffer in
    // find_in_dir.
    if (cur.size() > 255) {
      *err = "a name of the path is longer than 255 characters";
      return false;
    }
    names->push_back(cur);
    cur.clear();
    return true;
  };
  while (i < path.size()) {
    uint8_t b = uint8_t(path[i]);
    uint32_t c;
    size_t n;
    if (b < 0x80) { c = b; n = 1; }
    else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; n = 2; }
    else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; n = 3; }
    else if ((b & 0xF8) == 0xF0) { c = b & 0x07; n = 4; }
    else { *err = "the path is not valid UTF-8"; return false; }
    // Must come before the loop below, which reads the n - 1 bytes that follow.
    if (i + n > path.size()) { *err = "the path is not valid UTF-8"; return false; }
    for (size_t k = 1; k < n; ++k) {
      uint8_t cb = uint8_t(path[i + k]);
      if ((cb & 0xC0) != 0x80) { *err = "the path is not valid UTF-8"; return false; }
      c = (c << 6) | (cb & 0x3F);
    }
    // Smallest code point for each sequence length. It refuses overlong forms: C0 AF decodes to
    // 0x2F, a slash, but is below 0x80 for two bytes. Refusing encoded surrogates leaves the split
    // below as their only source.
    static const uint32_t min_of[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < min_of[n] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000) || c == 0) {
      *err = "the path is not valid UTF-8";
      return false;
    }
    i += n;
    if (c == '/') {
      if (!finish()) return false;
    } else if (c >= 0x10000) {
      cur += char16_t(0xD800 + ((c - 0x10000) >> 10));
      cur += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      cur += char16_t(c);
    }
  }
  if (!finish()) return false;
  if (names->empty()) {
    *err = "the path names no file";
    return false;
  }
  return true;
}

bool exfat_locate_file(const exfat_volume &vol, const std::string &path, size_t max_extents,
                       std::vector<exfat_extent> *extents, uint64_t *size, std::string *err) {
  extents->clear();
  std::vector<std::u16string> names;
  if (!exfat_path_components(path, &names, err)) return false;
  uint32_t dir_cluster = vol.root_cluster;
  bool dir_contiguous = false;
  uint64_t dir_length = 0;   // the root's length is its chain's
  std::string walked;
  dir_item item{};
  for (size_t k = 0; k < names.size(); ++k) {
    std::vector<uint8_t> dir;
    std::string why;
    if (!read_dir(vol, dir_cluster, dir_contiguous, dir_length, &dir, &why)) {
      *err = "cannot read the folder " + (walked.empty() ? std::string("/") : walked) + ": " + why;
      return false;
    }
    walked += "/" + exfat_name_utf8(names[k]);
    int found = find_in_dir(vol, dir, names[k], &item, &why);
    if (found < 0) {
      *err = walked + ": " + why;
      return false;
    }
    if (found == 0) {
      *err = walked + " does not exist";
      return false;
    }
    bool last = k + 1 == names.size();
    if (!last) {
      if (!item.directory) {
        *err = walked + " is not a folder";
        return false;
      }
      if (item.length == 0) {
        *err = walked + " does not exist";   // an empty folder holds nothing further
        return false;
      }
      dir_cluster = item.first_cluster;
      dir_contiguous = item.contiguous;
      dir_length = item.length;
    }
  }
  if (item.directory) {
    *err = walked + " is a folder";
    return false;
  }
  if (item.length == 0) {
    *err = walked + " is empty";
    return false;
  }
  if (item.valid_length != item.length) {
    *err = walked + " is not completely written (" + std::to_string(item.valid_length) + " of " +
           std::to_string(item.length) + " bytes)";
    return false;
  }
  uint64_t need = (item.length + vol.cluster_bytes - 1) / vol.cluster_bytes;
  std::vector<cluster_run> runs;
  std::string why;
  if (!exfat_cluster_runs(vol, item.first_cluster, item.contiguous, need, need, &runs, &why,
                          max_extents)) {
    *err = walked + ": " + why;
    return false;
  }
  if (runs.size() > max_extents) {
    *err = walked + " lies in " + std::to_string(runs.size()) + " pieces, more than " +
           std::to_string(max_extents);
    return false;
  }
  uint64_t left = item.length;
  for (const cluster_run &r : runs) {
    uint64_t len = uint64_t(r.count) * vol.cluster_bytes;
    if (len > left) len = left;
    extents->push_back({vol.heap_offset + uint64_t(r.first - 2) * vol.cluster_bytes, len});
    left -= len;
  }
  *size = item.length;
  return true;
}

} // namespace tarn_exfat
