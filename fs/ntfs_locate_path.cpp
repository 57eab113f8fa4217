// The directory side of the NTFS lookup: folder indexes ($I30: the index root in the record and
// index blocks in its allocation), names, and the file's byte ranges.
#include "ntfs_locate_internal.h"

#include "exfat_locate.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace tarn_ntfs {
namespace {

constexpr uint64_t kRootRecord = 5;
constexpr size_t kMaxIndexBlocks = 16384;   // index blocks visited in one folder
constexpr uint16_t kEntrySubnode = 0x0001;
constexpr uint16_t kEntryLast = 0x0002;
constexpr uint8_t kNamespaceDos = 2;
constexpr uint32_t kFileAttrReparse = 0x0400;
constexpr uint32_t kFileAttrSparse = 0x0200;
constexpr uint32_t kFileAttrCompressed = 0x0800;
constexpr uint32_t kFileAttrEncrypted = 0x4000;
constexpr uint16_t kAttrFlagCompressed = 0x00FF;
constexpr uint16_t kAttrFlagEncrypted = 0x4000;
constexpr uint16_t kAttrFlagSparse = 0x8000;

const std::u16string kI30 = u"$I30";

// What the search of one folder found for a name.
struct dir_match {
  bool exact = false;
  uint64_t ref = 0;
  std::set<uint64_t> folded;   // records matching without regard to case
};

bool same_folded(const ntfs_volume &vol, const uint8_t *name, size_t len, const std::u16string &want) {
  if (len != want.size()) return false;
  for (size_t i = 0; i < len; ++i) {
    if (vol.upcase[ntfs_le16(name + 2 * i)] != vol.upcase[uint16_t(want[i])]) return false;
  }
  return true;
}

bool same_exact(const uint8_t *name, size_t len, const std::u16string &want) {
  if (len != want.size()) return false;
  for (size_t i = 0; i < len; ++i) {
    if (char16_t(ntfs_le16(name + 2 * i)) != want[i]) return false;
  }
  return true;
}

// The entries of one index node (bytes [start, end) of node): names compared, sub-nodes noted.
bool scan_entries(const ntfs_volume &vol, const std::vector<uint8_t> &node, size_t start, size_t end,
                  const std::u16string &want, dir_match *match, std::vector<uint64_t> *subnodes,
                  std::string *err) {
  size_t at = start;
  for (;;) {
    if (at + 16 > end) {
      *err = "an index node has no last entry";
      return false;
    }
    uint16_t len = ntfs_le16(&node[at + 8]);
    uint16_t key_len = ntfs_le16(&node[at + 10]);
    uint16_t flags = ntfs_le16(&node[at + 12]);
    if (len < 16 || len % 8 != 0 || at + len > end || (flags & kEntrySubnode && len < 24)) {
      *err = "an index entry has a bad length";
      return false;
    }
    if (flags & kEntrySubnode) subnodes->push_back(ntfs_le64(&node[at + len - 8]));
    if (flags & kEntryLast) return true;
    const uint8_t *key = &node[at + 16];
    if (key_len < 66 || 16u + key_len > len || 66u + 2u * key[64] > key_len) {
      *err = "an index entry's file name is damaged";
      return false;
    }
    size_t name_len = key[64];
    if (key[65] != kNamespaceDos) {
      uint64_t ref = ntfs_le64(&node[at]);
      if (!match->exact && same_exact(key + 66, name_len, want)) {
        match->exact = true;
        match->ref = ref;
      } else if (same_folded(vol, key + 66, name_len, want)) {
        match->folded.insert(ref);
      }
    }
    at += len;
  }
}

// Searches the folder of record dir for want, walking its whole index tree from the root: every
// node is reached once, through its parent, so neither collation order nor a stale node of the
// allocation matters.
bool search_folder(const ntfs_volume &vol, const ntfs_record &dir, const std::u16string &want,
                   dir_match *match, std::string *err) {
  ntfs_stream root;
  int got = ntfs_stream_of(vol, dir, kAttrIndexRoot, kI30, &root, err);
  if (got <= 0 || !root.resident) {
    if (got == 0 || err->empty()) *err = "the folder has no index";
    return false;
  }
  const std::vector<uint8_t> &r = root.value;
  if (r.size() < 32 || ntfs_le32(&r[0]) != 0x30) {
    *err = "the folder's index root is damaged";
    return false;
  }
  uint32_t block_bytes = ntfs_le32(&r[8]);
  uint32_t first = ntfs_le32(&r[16]);
  uint32_t used = ntfs_le32(&r[20]);
  if (first < 16 || uint64_t(16) + used > r.size() || first >= used) {
    *err = "the folder's index root is damaged";
    return false;
  }
  std::vector<uint64_t> pending;
  if (!scan_entries(vol, r, 16 + first, 16 + used, want, match, &pending, err)) return false;
  if (pending.empty() || match->exact) return true;

  if (block_bytes < 512 || block_bytes > (64u << 10) || (block_bytes & (block_bytes - 1)) != 0) {
    *err = "the folder's index block size is out of range";
    return false;
  }
  ntfs_stream alloc;
  got = ntfs_stream_of(vol, dir, kAttrIndexAllocation, kI30, &alloc, err);
  if (got <= 0 || alloc.resident) {
    if (got == 0 || err->empty()) *err = "the folder's index names blocks it does not have";
    return false;
  }
  unsigned vcn_shift = 9;
  if (block_bytes >= vol.cluster_bytes) {
    vcn_shift = 0;
    while ((1u << vcn_shift) < vol.cluster_bytes) ++vcn_shift;
  }
  std::set<uint64_t> seen;
  std::vector<uint8_t> block(block_bytes);
  while (!pending.empty() && !match->exact) {
    uint64_t vcn = pending.back();
    pending.pop_back();
    if (!seen.insert(vcn).second) {
      *err = "the folder's index refers to one block twice";
      return false;
    }
    if (seen.size() > kMaxIndexBlocks) {
      *err = "the folder's index has more than " + std::to_string(kMaxIndexBlocks) + " blocks";
      return false;
    }
    if (vcn > (alloc.data_size >> vcn_shift) || (vcn << vcn_shift) + block_bytes > alloc.data_size) {
      *err = "the folder's index refers to a block beyond its end";
      return false;
    }
    if (!ntfs_read_runs(vol, alloc.runs, vcn << vcn_shift, block_bytes, block.data(), err)) return false;
    std::string why;
    if (!ntfs_apply_fixups(block.data(), block.size(), "INDX", &why)) {
      *err = "an index block of the folder: " + why;
      return false;
    }
    uint32_t b_first = ntfs_le32(&block[24]);
    uint32_t b_used = ntfs_le32(&block[28]);
    if (ntfs_le64(&block[16]) != vcn || b_first < 16 || uint64_t(24) + b_used > block_bytes ||
        b_first >= b_used) {
      *err = "an index block of the folder is damaged";
      return false;
    }
    if (!scan_entries(vol, block, 24 + b_first, 24 + b_used, want, match, &pending, err)) return false;
  }
  return true;
}

// The record a folder entry names, checked to be the one the entry meant (same sequence number).
bool entry_record(const ntfs_volume &vol, uint64_t ref, ntfs_record *rec, std::string *err) {
  if (!ntfs_read_record(vol, ref & kRecordNumberMask, rec, err)) return false;
  uint16_t seq = uint16_t(ref >> 48);
  if ((seq != 0 && seq != rec->sequence) || rec->base != rec->number) {
    *err = "its folder entry is stale (MFT record " + std::to_string(rec->number) + " was reused)";
    return false;
  }
  return true;
}

// The file's attributes from $STANDARD_INFORMATION (0 when it has none).
uint32_t file_attributes(const ntfs_record &rec) {
  for (const ntfs_attr &a : rec.attrs) {
    if (a.type == kAttrStandardInfo && a.resident && a.value_length >= 36)
      return ntfs_le32(&rec.bytes[a.value_offset + 32]);
  }
  return 0;
}

bool file_extents(const ntfs_volume &vol, const ntfs_record &rec, const std::string &walked,
                  size_t max_extents, std::vector<ntfs_extent> *extents, uint64_t *size,
                  std::string *err) {
  uint32_t attrs = file_attributes(rec);
  if (attrs & kFileAttrReparse) {
    *err = walked + " is a link (an NTFS reparse point), not a file";
    return false;
  }
  ntfs_stream data;
  std::string why;
  int got = ntfs_stream_of(vol, rec, kAttrData, u"", &data, &why);
  if (got < 0) {
    *err = walked + ": " + why;
    return false;
  }
  if (got == 0) {
    *err = walked + " has no data";
    return false;
  }
  if ((attrs & kFileAttrCompressed) || (data.flags & kAttrFlagCompressed)) {
    *err = walked + " is compressed by NTFS";
    return false;
  }
  if ((attrs & kFileAttrEncrypted) || (data.flags & kAttrFlagEncrypted)) {
    *err = walked + " is encrypted by NTFS";
    return false;
  }
  if ((attrs & kFileAttrSparse) || (data.flags & kAttrFlagSparse)) {
    *err = walked + " is a sparse file";
    return false;
  }
  // ntfs-3g writes a symbolic link as a system file holding "IntxLNK" and the target's name
  if (data.resident && data.value.size() >= 8 && memcmp(data.value.data(), "IntxLNK\1", 8) == 0) {
    *err = walked + " is a link (an Interix symbolic link), not a file";
    return false;
  }
  if (data.resident) {
    *err = data.value.empty() ? walked + " is empty"
                              : walked + " is so small that NTFS keeps it inside its MFT record";
    return false;
  }
  if (data.data_size == 0) {
    *err = walked + " is empty";
    return false;
  }
  if (data.init_size != data.data_size) {
    *err = walked + " is not completely written (" + std::to_string(data.init_size) + " of " +
           std::to_string(data.data_size) + " bytes)";
    return false;
  }
  uint64_t need = (data.data_size + vol.cluster_bytes - 1) / vol.cluster_bytes;
  uint64_t have = data.runs.empty() ? 0 : data.runs.back().vcn + data.runs.back().count;
  if (have < need || data.alloc_size < data.data_size) {
    *err = walked + ": its data runs hold fewer bytes than its length";
    return false;
  }
  std::vector<ntfs_extent> out;
  std::vector<std::pair<uint64_t, uint64_t>> used;   // clusters, for the overlap check
  uint64_t left = data.data_size;
  for (const ntfs_run &r : data.runs) {
    if (left == 0) break;
    if (r.lcn == kNoLcn) {
      *err = walked + " has a hole (a sparse run)";
      return false;
    }
    uint64_t len = std::min<uint64_t>(r.count * vol.cluster_bytes, left);
    uint64_t offset = r.lcn * vol.cluster_bytes;
    used.push_back({r.lcn, (len + vol.cluster_bytes - 1) / vol.cluster_bytes});
    if (!out.empty() && out.back().offset + out.back().length == offset)
      out.back().length += len;
    else
      out.push_back({offset, len});
    left -= len;
    if (out.size() > max_extents) {
      *err = walked + " lies in more than " + std::to_string(max_extents) + " pieces";
      return false;
    }
  }
  std::sort(used.begin(), used.end());
  for (size_t i = 1; i < used.size(); ++i) {
    if (used[i - 1].first + used[i - 1].second > used[i].first) {
      *err = walked + ": cluster " + std::to_string(used[i].first) + " appears twice in its data runs";
      return false;
    }
  }
  *extents = out;
  *size = data.data_size;
  return true;
}

} // namespace

bool ntfs_locate_file(const ntfs_volume &vol, const std::string &path, size_t max_extents,
                      std::vector<ntfs_extent> *extents, uint64_t *size, std::string *err) {
  extents->clear();
  std::vector<std::u16string> names;
  if (!tarn_exfat::exfat_path_components(path, &names, err)) return false;
  ntfs_record rec;
  std::string why;
  if (!ntfs_read_record(vol, kRootRecord, &rec, &why)) {
    *err = "cannot read the root folder: " + why;
    return false;
  }
  std::string walked;
  for (size_t k = 0; k < names.size(); ++k) {
    if (!(rec.flags & kRecordDirectory)) {
      *err = (walked.empty() ? std::string("/") : walked) + " is not a folder";
      return false;
    }
    dir_match match;
    std::string folder = walked.empty() ? std::string("/") : walked;
    walked += "/" + tarn_exfat::exfat_name_utf8(names[k]);
    if (!search_folder(vol, rec, names[k], &match, &why)) {
      *err = "cannot read the folder " + folder + ": " + why;
      return false;
    }
    uint64_t ref = match.ref;
    if (!match.exact) {
      if (match.folded.empty()) {
        *err = walked + " does not exist";
        return false;
      }
      if (match.folded.size() > 1) {
        *err = walked + " names several files that differ only in the case of their letters";
        return false;
      }
      ref = *match.folded.begin();
    }
    if (!entry_record(vol, ref, &rec, &why)) {
      *err = walked + ": " + why;
      return false;
    }
  }
  if (rec.flags & kRecordDirectory) {
    *err = walked + " is a folder";
    return false;
  }
  return file_extents(vol, rec, walked, max_extents, extents, size, err);
}

} // namespace tarn_ntfs
