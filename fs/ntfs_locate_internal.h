#pragma once
// Shared steps of the NTFS lookup: MFT records with their update sequence applied and their
// attributes checked, data runs, and the streams (attributes) of a file, also when an attribute
// list spreads them over several records.
#include "ntfs_locate.h"

namespace tarn_ntfs {

constexpr uint32_t kAttrStandardInfo = 0x10;
constexpr uint32_t kAttrList = 0x20;
constexpr uint32_t kAttrData = 0x80;
constexpr uint32_t kAttrIndexRoot = 0x90;
constexpr uint32_t kAttrIndexAllocation = 0xA0;
constexpr uint32_t kAttrEnd = 0xFFFFFFFFu;

constexpr uint16_t kRecordInUse = 0x0001;
constexpr uint16_t kRecordDirectory = 0x0002;

constexpr uint64_t kRecordNumberMask = 0x0000FFFFFFFFFFFFull;
constexpr uint64_t kNoLcn = UINT64_MAX;   // the lcn of a sparse run

// One attribute of a record; its offsets are into the record's bytes and were checked against it.
struct ntfs_attr {
  uint32_t type = 0;
  bool resident = false;
  std::u16string name;
  uint16_t flags = 0;
  uint32_t offset = 0;           // of the attribute's header in the record
  uint32_t length = 0;
  uint32_t value_offset = 0;     // resident: of the value in the record
  uint32_t value_length = 0;
  uint64_t start_vcn = 0;        // non-resident
  uint64_t last_vcn = 0;
  uint64_t alloc_size = 0;
  uint64_t data_size = 0;
  uint64_t init_size = 0;
  uint32_t runs_offset = 0;      // of the run list in the record; it ends with the attribute
};

// One MFT record, update sequence applied.
struct ntfs_record {
  uint64_t number = 0;
  uint16_t sequence = 0;
  uint16_t flags = 0;
  uint64_t base = 0;             // the base record's number; the record's own for a base record
  std::vector<uint8_t> bytes;
  std::vector<ntfs_attr> attrs;
};

// An attribute of a file gathered from every record that holds a part of it.
struct ntfs_stream {
  bool resident = false;
  uint16_t flags = 0;
  std::vector<uint8_t> value;    // resident
  std::vector<ntfs_run> runs;    // non-resident, in vcn order, from vcn 0 without gaps
  uint64_t alloc_size = 0;
  uint64_t data_size = 0;
  uint64_t init_size = 0;
};

bool ntfs_read_at(const ntfs_volume &vol, uint64_t offset, void *buf, size_t len, std::string *err);

// Checks the magic and applies the update sequence of a multi-sector record (MFT record "FILE",
// index block "INDX") of len bytes, a multiple of 512.
bool ntfs_apply_fixups(uint8_t *buf, size_t len, const char magic[4], std::string *err);

// Reads record number of $MFT through vol.mft_runs and checks it: in use, header and every
// attribute header within the record.
bool ntfs_read_record(const ntfs_volume &vol, uint64_t number, ntfs_record *rec, std::string *err);
// The same for bytes already read (record number given for messages and checks).
bool ntfs_parse_record(const ntfs_volume &vol, uint64_t number, std::vector<uint8_t> bytes,
                       ntfs_record *rec, std::string *err);

// Appends the runs of one non-resident attribute extent; checks that they cover its vcns exactly
// and that every allocated run lies within the volume.
bool ntfs_decode_runs(const ntfs_volume &vol, const ntfs_record &rec, const ntfs_attr &attr,
                      std::vector<ntfs_run> *runs, std::string *err);

// Reads len bytes at logical offset of the data that runs hold (sparse runs read as zeros).
bool ntfs_read_runs(const ntfs_volume &vol, const std::vector<ntfs_run> &runs, uint64_t offset,
                    size_t len, uint8_t *out, std::string *err);

// The attribute of type and name of the file whose base record is base, through its attribute
// list when it has one. Returns 1 found, 0 absent, -1 damaged (*err).
int ntfs_stream_of(const ntfs_volume &vol, const ntfs_record &base, uint32_t type,
                   const std::u16string &name, ntfs_stream *out, std::string *err);

inline uint16_t ntfs_le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t ntfs_le32(const uint8_t *p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t ntfs_le64(const uint8_t *p) {
  return uint64_t(ntfs_le32(p)) | (uint64_t(ntfs_le32(p + 4)) << 32);
}

} // namespace tarn_ntfs
