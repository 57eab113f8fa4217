// The volume side of the NTFS lookup: boot sector, MFT records and their update sequence,
// attribute headers, data runs, attribute lists, the up-case table.
#include "ntfs_locate_internal.h"

#include "disk_io.h"

#include <algorithm>
#include <cstring>

namespace tarn_ntfs {
namespace {

constexpr uint32_t kStride = 512;                 // the update sequence covers every 512 bytes
constexpr uint64_t kMaxRuns = 1u << 18;           // runs of one stream
constexpr uint64_t kMaxListBytes = 1u << 20;      // an attribute list
constexpr size_t kMaxListRecords = 4096;          // records one attribute list may name
constexpr uint64_t kUpcaseBytes = 2 * 65536;
constexpr uint64_t kMftRecordUpcase = 10;

uint32_t size_code(int8_t code, uint32_t cluster_bytes, bool *ok) {
  // a positive code counts clusters, a negative one is the base-2 logarithm of the bytes
  if (code > 0) {
    uint64_t v = uint64_t(code) * cluster_bytes;
    *ok = v <= (1u << 16);
    return uint32_t(v);
  }
  if (code < -31 || code == 0) {
    *ok = false;
    return 0;
  }
  *ok = true;
  return 1u << (-code);
}

bool power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The attributes of a record's bytes, each header checked to lie within the bytes in use.
bool parse_attrs(ntfs_record *rec, uint32_t first, uint32_t used, std::string *err) {
  const std::vector<uint8_t> &b = rec->bytes;
  uint32_t at = first;
  for (size_t n = 0; n <= b.size() / 24; ++n) {
    if (at + 4 > used) break;
    uint32_t type = ntfs_le32(&b[at]);
    if (type == kAttrEnd) return true;
    if (at + 24 > used) break;
    ntfs_attr a;
    a.type = type;
    a.offset = at;
    a.length = ntfs_le32(&b[at + 4]);
    a.resident = b[at + 8] == 0;
    uint8_t name_len = b[at + 9];
    uint16_t name_off = ntfs_le16(&b[at + 10]);
    a.flags = ntfs_le16(&b[at + 12]);
    if (a.length < 24 || a.length % 8 != 0 || a.length > used - at) {
      *err = "MFT record " + std::to_string(rec->number) + " holds an attribute of a bad length";
      return false;
    }
    if (name_len != 0) {
      if (uint32_t(name_off) + 2u * name_len > a.length) {
        *err = "MFT record " + std::to_string(rec->number) + " holds an attribute name beyond it";
        return false;
      }
      for (uint32_t i = 0; i < name_len; ++i) a.name += char16_t(ntfs_le16(&b[at + name_off + 2 * i]));
    }
    if (a.resident) {
      a.value_length = ntfs_le32(&b[at + 16]);
      a.value_offset = at + ntfs_le16(&b[at + 20]);
      if (ntfs_le16(&b[at + 20]) < 24 || uint64_t(ntfs_le16(&b[at + 20])) + a.value_length > a.length) {
        *err = "MFT record " + std::to_string(rec->number) + " holds a resident value beyond it";
        return false;
      }
    } else {
      if (a.length < 64) {
        *err = "MFT record " + std::to_string(rec->number) + " holds a short non-resident attribute";
        return false;
      }
      a.start_vcn = ntfs_le64(&b[at + 16]);
      a.last_vcn = ntfs_le64(&b[at + 24]);
      uint16_t runs_off = ntfs_le16(&b[at + 32]);
      a.alloc_size = ntfs_le64(&b[at + 40]);
      a.data_size = ntfs_le64(&b[at + 48]);
      a.init_size = ntfs_le64(&b[at + 56]);
      if (runs_off < 64 || runs_off > a.length) {
        *err = "MFT record " + std::to_string(rec->number) + " holds a run list beyond its attribute";
        return false;
      }
      a.runs_offset = at + runs_off;
    }
    rec->attrs.push_back(a);
    at += a.length;
  }
  *err = "MFT record " + std::to_string(rec->number) + " has no end of its attributes";
  return false;
}

// The records an attribute list names for type and name, with the first vcn of each part.
struct list_part {
  uint64_t record;
  uint16_t sequence;
  uint64_t start_vcn;
};

bool list_parts(const std::vector<uint8_t> &list, uint32_t type, const std::u16string &name,
                std::vector<list_part> *parts, std::string *err) {
  size_t at = 0;
  while (at + 26 <= list.size()) {
    uint32_t t = ntfs_le32(&list[at]);
    uint16_t len = ntfs_le16(&list[at + 4]);
    uint8_t name_len = list[at + 6];
    uint8_t name_off = list[at + 7];
    if (len < 26 || at + len > list.size() || size_t(name_off) + 2u * name_len > len) {
      *err = "an attribute list entry has a bad length";
      return false;
    }
    if (t == type && name_len == name.size()) {
      bool same = true;
      for (size_t i = 0; i < name_len && same; ++i)
        same = char16_t(ntfs_le16(&list[at + name_off + 2 * i])) == name[i];
      if (same) {
        if (parts->size() >= kMaxListRecords) {
          *err = "an attribute list names more than " + std::to_string(kMaxListRecords) + " parts";
          return false;
        }
        uint64_t ref = ntfs_le64(&list[at + 16]);
        parts->push_back({ref & kRecordNumberMask, uint16_t(ref >> 48), ntfs_le64(&list[at + 8])});
      }
    }
    at += len;
  }
  return true;
}

const ntfs_attr *find_attr(const ntfs_record &rec, uint32_t type, const std::u16string &name,
                           bool any_vcn, uint64_t vcn) {
  for (const ntfs_attr &a : rec.attrs) {
    if (a.type != type || a.name != name) continue;
    if (any_vcn || (!a.resident && a.start_vcn == vcn) || (a.resident && vcn == 0)) return &a;
  }
  return nullptr;
}

// Adds one part of a stream: a resident value, or the runs of a non-resident extent (whose first
// one, at vcn 0, carries the sizes).
bool add_part(const ntfs_volume &vol, const ntfs_record &rec, const ntfs_attr &a, ntfs_stream *out,
              bool first, std::string *err) {
  if (a.resident) {
    if (!first) {
      *err = "a resident attribute is split over several records";
      return false;
    }
    out->resident = true;
    out->flags = a.flags;
    out->value.assign(rec.bytes.begin() + a.value_offset,
                      rec.bytes.begin() + a.value_offset + a.value_length);
    return true;
  }
  if (first) {
    if (a.start_vcn != 0) {
      *err = "the first part of an attribute does not begin at its start";
      return false;
    }
    out->flags = a.flags;
    out->alloc_size = a.alloc_size;
    out->data_size = a.data_size;
    out->init_size = a.init_size;
  } else if (out->resident) {
    *err = "an attribute is resident and non-resident at once";
    return false;
  }
  uint64_t next_vcn = out->runs.empty() ? 0 : out->runs.back().vcn + out->runs.back().count;
  if (a.start_vcn != next_vcn) {
    *err = "the parts of an attribute leave a gap or overlap";
    return false;
  }
  return ntfs_decode_runs(vol, rec, a, &out->runs, err);
}

} // namespace

bool ntfs_read_at(const ntfs_volume &vol, uint64_t offset, void *buf, size_t len, std::string *err) {
  if (offset > vol.device_bytes || len > vol.device_bytes - offset) {
    *err = "a read beyond the end of the device (offset " + std::to_string(offset) + ")";
    return false;
  }
  if (tarn_pread_full(vol.fd, buf, len, offset) != ssize_t(len)) {
    *err = "cannot read " + std::to_string(len) + " bytes at offset " + std::to_string(offset);
    return false;
  }
  return true;
}

bool ntfs_apply_fixups(uint8_t *buf, size_t len, const char magic[4], std::string *err) {
  if (memcmp(buf, magic, 4) != 0) {
    *err = std::string("no ") + std::string(magic, 4) + " record";
    return false;
  }
  uint16_t usa_off = ntfs_le16(buf + 4);
  uint16_t usa_count = ntfs_le16(buf + 6);
  if (len % kStride != 0 || usa_count != len / kStride + 1 || usa_off < 8 || usa_off % 2 != 0 ||
      uint32_t(usa_off) + 2u * usa_count > kStride - 2) {
    *err = std::string("the update sequence of a ") + std::string(magic, 4) + " record is damaged";
    return false;
  }
  uint16_t usn = ntfs_le16(buf + usa_off);
  for (uint32_t i = 1; i < usa_count; ++i) {
    uint8_t *end = buf + i * kStride - 2;
    if (ntfs_le16(end) != usn) {
      *err = std::string("a ") + std::string(magic, 4) +
             " record was not completely written (its update sequence does not match)";
      return false;
    }
    memcpy(end, buf + usa_off + 2 * i, 2);
  }
  return true;
}

bool ntfs_parse_record(const ntfs_volume &vol, uint64_t number, std::vector<uint8_t> bytes,
                       ntfs_record *rec, std::string *err) {
  *rec = ntfs_record{};
  rec->number = number;
  rec->bytes = std::move(bytes);
  std::vector<uint8_t> &b = rec->bytes;
  if (b.size() != vol.record_bytes) {
    *err = "MFT record " + std::to_string(number) + " has the wrong size";
    return false;
  }
  std::string why;
  if (!ntfs_apply_fixups(b.data(), b.size(), "FILE", &why)) {
    *err = "MFT record " + std::to_string(number) + ": " + why;
    return false;
  }
  rec->sequence = ntfs_le16(&b[16]);
  uint16_t first = ntfs_le16(&b[20]);
  rec->flags = ntfs_le16(&b[22]);
  uint32_t used = ntfs_le32(&b[24]);
  uint64_t base = ntfs_le64(&b[32]) & kRecordNumberMask;
  rec->base = base == 0 ? number : base;
  if (!(rec->flags & kRecordInUse)) {
    *err = "MFT record " + std::to_string(number) + " is not in use";
    return false;
  }
  if (used > b.size() || first % 8 != 0 || first < uint32_t(ntfs_le16(&b[4])) + 2u * ntfs_le16(&b[6]) ||
      first >= used) {
    *err = "MFT record " + std::to_string(number) + " has a damaged header";
    return false;
  }
  return parse_attrs(rec, first, used, err);
}

bool ntfs_read_record(const ntfs_volume &vol, uint64_t number, ntfs_record *rec, std::string *err) {
  std::vector<uint8_t> bytes(vol.record_bytes);
  uint64_t mft_bytes = 0;
  if (!vol.mft_runs.empty())
    mft_bytes = (vol.mft_runs.back().vcn + vol.mft_runs.back().count) * vol.cluster_bytes;
  if (number > mft_bytes / vol.record_bytes || (number + 1) * vol.record_bytes > mft_bytes) {
    *err = "MFT record " + std::to_string(number) + " lies beyond the MFT";
    return false;
  }
  if (!ntfs_read_runs(vol, vol.mft_runs, number * vol.record_bytes, bytes.size(), bytes.data(), err))
    return false;
  return ntfs_parse_record(vol, number, std::move(bytes), rec, err);
}

bool ntfs_decode_runs(const ntfs_volume &vol, const ntfs_record &rec, const ntfs_attr &attr,
                      std::vector<ntfs_run> *runs, std::string *err) {
  const std::vector<uint8_t> &b = rec.bytes;
  uint32_t at = attr.runs_offset;
  uint32_t end = attr.offset + attr.length;
  uint64_t vcn = attr.start_vcn;
  int64_t lcn = 0;
  std::string where = "MFT record " + std::to_string(rec.number) + ": ";
  while (at < end && b[at] != 0) {
    unsigned len_size = b[at] & 0x0F;
    unsigned off_size = b[at] >> 4;
    if (len_size == 0 || len_size > 8 || off_size > 8 || uint64_t(at) + 1 + len_size + off_size > end) {
      *err = where + "a data run is damaged";
      return false;
    }
    uint64_t count = 0;
    for (unsigned i = 0; i < len_size; ++i) count |= uint64_t(b[at + 1 + i]) << (8 * i);
    int64_t delta = 0;
    if (off_size != 0) {
      uint64_t raw = 0;
      for (unsigned i = 0; i < off_size; ++i) raw |= uint64_t(b[at + 1 + len_size + i]) << (8 * i);
      if (off_size < 8 && (raw >> (8 * off_size - 1)) & 1) raw |= ~uint64_t(0) << (8 * off_size);
      delta = int64_t(raw);
    }
    if (count == 0 || count > vol.total_clusters || vcn + count < vcn) {
      *err = where + "a data run has a bad length";
      return false;
    }
    if (runs->size() >= kMaxRuns) {
      *err = where + "an attribute has more than " + std::to_string(kMaxRuns) + " data runs";
      return false;
    }
    uint64_t run_lcn = kNoLcn;
    if (off_size != 0) {
      if ((delta < 0 && lcn < -delta) || (delta > 0 && uint64_t(delta) > vol.total_clusters)) {
        *err = where + "a data run lies outside the volume";
        return false;
      }
      lcn += delta;
      if (uint64_t(lcn) >= vol.total_clusters || count > vol.total_clusters - uint64_t(lcn)) {
        *err = where + "a data run lies outside the volume";
        return false;
      }
      run_lcn = uint64_t(lcn);
    }
    runs->push_back({vcn, run_lcn, count});
    vcn += count;
    at += 1 + len_size + off_size;
  }
  if (at >= end) {
    *err = where + "a run list has no end";
    return false;
  }
  // last_vcn is the attribute's last cluster; an empty extent has none (start - 1)
  if (vcn - 1 != attr.last_vcn) {
    *err = where + "the data runs do not cover the attribute's clusters";
    return false;
  }
  return true;
}

bool ntfs_read_runs(const ntfs_volume &vol, const std::vector<ntfs_run> &runs, uint64_t offset,
                    size_t len, uint8_t *out, std::string *err) {
  size_t done = 0;
  // runs are in vcn order: find the first one that holds offset
  auto it = std::upper_bound(runs.begin(), runs.end(), offset / vol.cluster_bytes,
                             [](uint64_t v, const ntfs_run &r) { return v < r.vcn; });
  if (it == runs.begin()) {
    *err = "a read before the start of the data";
    return false;
  }
  --it;
  while (done < len) {
    uint64_t at = offset + done;
    uint64_t vcn = at / vol.cluster_bytes;
    while (it != runs.end() && vcn >= it->vcn + it->count) ++it;
    if (it == runs.end() || vcn < it->vcn) {
      *err = "a read beyond the end of the data";
      return false;
    }
    uint64_t in_run = at - it->vcn * vol.cluster_bytes;
    uint64_t avail = it->count * vol.cluster_bytes - in_run;
    size_t n = size_t(std::min<uint64_t>(avail, len - done));
    if (it->lcn == kNoLcn) {
      memset(out + done, 0, n);
    } else if (!ntfs_read_at(vol, it->lcn * vol.cluster_bytes + in_run, out + done, n, err)) {
      return false;
    }
    done += n;
  }
  return true;
}

int ntfs_stream_of(const ntfs_volume &vol, const ntfs_record &base, uint32_t type,
                   const std::u16string &name, ntfs_stream *out, std::string *err) {
  *out = ntfs_stream{};
  const ntfs_attr *list_attr = find_attr(base, kAttrList, u"", true, 0);
  if (!list_attr || type == kAttrList) {
    // every part in this record, in vcn order
    std::vector<const ntfs_attr *> parts;
    for (const ntfs_attr &a : base.attrs)
      if (a.type == type && a.name == name) parts.push_back(&a);
    if (parts.empty()) return 0;
    std::sort(parts.begin(), parts.end(),
              [](const ntfs_attr *x, const ntfs_attr *y) { return x->start_vcn < y->start_vcn; });
    for (size_t i = 0; i < parts.size(); ++i)
      if (!add_part(vol, base, *parts[i], out, i == 0, err)) return -1;
    return 1;
  }
  ntfs_stream list;
  if (!add_part(vol, base, *list_attr, &list, true, err)) return -1;
  if (!list.resident) {
    if (list.data_size > kMaxListBytes || list.init_size != list.data_size) {
      *err = "MFT record " + std::to_string(base.number) + " has an oversized attribute list";
      return -1;
    }
    list.value.resize(size_t(list.data_size));
    if (!ntfs_read_runs(vol, list.runs, 0, list.value.size(), list.value.data(), err)) return -1;
  }
  std::vector<list_part> parts;
  if (!list_parts(list.value, type, name, &parts, err)) return -1;
  if (parts.empty()) return 0;
  std::sort(parts.begin(), parts.end(),
            [](const list_part &x, const list_part &y) { return x.start_vcn < y.start_vcn; });
  for (size_t i = 0; i < parts.size(); ++i) {
    ntfs_record ext;
    const ntfs_record *holder = &base;
    if (parts[i].record != base.number) {
      if (!ntfs_read_record(vol, parts[i].record, &ext, err)) return -1;
      if (ext.base != base.number || (parts[i].sequence != 0 && parts[i].sequence != ext.sequence)) {
        *err = "MFT record " + std::to_string(ext.number) + " is not an extension of record " +
               std::to_string(base.number);
        return -1;
      }
      holder = &ext;
    }
    const ntfs_attr *a = find_attr(*holder, type, name, false, parts[i].start_vcn);
    if (!a) {
      *err = "MFT record " + std::to_string(holder->number) +
             " lacks an attribute its attribute list names";
      return -1;
    }
    if (!add_part(vol, *holder, *a, out, i == 0, err)) return -1;
  }
  return 1;
}

bool ntfs_boot_sector_serial(const uint8_t sector[512], uint64_t *serial) {
  if (memcmp(sector + 3, "NTFS    ", 8) != 0 || sector[510] != 0x55 || sector[511] != 0xAA)
    return false;
  *serial = ntfs_le64(sector + 0x48);
  return true;
}

bool ntfs_volume_open(ntfs_volume *vol, int fd, uint64_t device_bytes, std::string *err) {
  *vol = ntfs_volume{};
  vol->fd = fd;
  vol->device_bytes = device_bytes;
  uint8_t boot[512];
  if (device_bytes < 1u << 20 || !ntfs_read_at(*vol, 0, boot, sizeof boot, err)) {
    if (err->empty()) *err = "the device is too small for an NTFS volume";
    return false;
  }
  if (!ntfs_boot_sector_serial(boot, &vol->serial)) {
    *err = "no NTFS boot sector";
    return false;
  }
  uint32_t bps = ntfs_le16(boot + 0x0B);
  uint8_t spc_code = boot[0x0D];
  uint64_t spc = spc_code <= 0x80 ? spc_code : (spc_code >= 0xF4 ? 1ull << (256 - spc_code) : 0);
  if (bps < 512 || bps > 4096 || !power_of_two(bps) || !power_of_two(spc) || bps * spc > (2u << 20)) {
    *err = "the boot sector's sector or cluster size is out of range";
    return false;
  }
  vol->sector_bytes = bps;
  vol->cluster_bytes = uint32_t(bps * spc);
  uint64_t sectors = ntfs_le64(boot + 0x28);
  if (sectors == 0 || sectors > device_bytes / bps) {
    *err = "the volume is larger than its device";
    return false;
  }
  vol->total_clusters = sectors / spc;
  uint64_t mft_lcn = ntfs_le64(boot + 0x30);
  bool ok_record = false, ok_index = false;
  vol->record_bytes = size_code(int8_t(boot[0x40]), vol->cluster_bytes, &ok_record);
  vol->index_block_bytes = size_code(int8_t(boot[0x44]), vol->cluster_bytes, &ok_index);
  if (!ok_record || !ok_index || vol->record_bytes < 512 || vol->record_bytes > 4096 ||
      !power_of_two(vol->record_bytes) || vol->index_block_bytes < 512 ||
      !power_of_two(vol->index_block_bytes)) {
    *err = "the boot sector's MFT record or index block size is out of range";
    return false;
  }
  if (mft_lcn >= vol->total_clusters) {
    *err = "the boot sector's MFT lies outside the volume";
    return false;
  }
  // $MFT's own record, read from where the boot sector says the MFT begins, gives the runs of
  // the whole MFT.
  uint64_t first_clusters = (vol->record_bytes + vol->cluster_bytes - 1) / vol->cluster_bytes;
  if (first_clusters > vol->total_clusters - mft_lcn) {
    *err = "the boot sector's MFT lies outside the volume";
    return false;
  }
  vol->mft_runs = {{0, mft_lcn, first_clusters}};
  std::vector<uint8_t> bytes(vol->record_bytes);
  if (!ntfs_read_at(*vol, mft_lcn * vol->cluster_bytes, bytes.data(), bytes.size(), err)) return false;
  ntfs_record mft;
  if (!ntfs_parse_record(*vol, 0, std::move(bytes), &mft, err)) return false;
  // The first extent of $MFT's data alone first: it holds any extension record of $MFT itself.
  const ntfs_attr *own = find_attr(mft, kAttrData, u"", false, 0);
  if (!own || own->resident) {
    *err = "the MFT's own record has no data runs";
    return false;
  }
  std::vector<ntfs_run> first;
  if (!ntfs_decode_runs(*vol, mft, *own, &first, err)) return false;
  if (first.empty() || first[0].lcn != mft_lcn) {
    *err = "the MFT's own record does not describe the MFT the boot sector names";
    return false;
  }
  vol->mft_runs = first;
  ntfs_stream data;
  if (ntfs_stream_of(*vol, mft, kAttrData, u"", &data, err) != 1) {
    if (err->empty()) *err = "the MFT's own record has no data";
    return false;
  }
  for (const ntfs_run &r : data.runs) {
    if (r.lcn == kNoLcn) {
      *err = "the MFT has a sparse run";
      return false;
    }
  }
  if (data.data_size > (data.runs.back().vcn + data.runs.back().count) * vol->cluster_bytes) {
    *err = "the MFT's size exceeds its runs";
    return false;
  }
  vol->mft_runs = data.runs;

  ntfs_record up;
  ntfs_stream table;
  if (!ntfs_read_record(*vol, kMftRecordUpcase, &up, err)) return false;
  if (ntfs_stream_of(*vol, up, kAttrData, u"", &table, err) != 1 || table.resident ||
      table.data_size != kUpcaseBytes || table.init_size != kUpcaseBytes) {
    if (err->empty()) *err = "the volume's up-case table is damaged";
    return false;
  }
  std::vector<uint8_t> raw(kUpcaseBytes);
  if (!ntfs_read_runs(*vol, table.runs, 0, raw.size(), raw.data(), err)) return false;
  vol->upcase.resize(65536);
  for (size_t i = 0; i < 65536; ++i) vol->upcase[i] = ntfs_le16(&raw[2 * i]);
  return true;
}

} // namespace tarn_ntfs
