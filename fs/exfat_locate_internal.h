#pragma once
// Shared steps of the exFAT lookup: cluster chains as runs of clusters, and reading such runs.
#include "exfat_locate.h"

namespace tarn_exfat {

// Clusters first .. first + count - 1, in file order.
struct cluster_run {
  uint32_t first;
  uint32_t count;
};

// The clusters of an allocation that starts at first. With contiguous (the stream's NoFatChain
// flag) the allocation is the next `need` clusters; otherwise the FAT chain is followed. need is
// the number of clusters the data occupies; 0 means "up to the chain's end" (the root directory,
// whose length no entry records), bounded by limit clusters. No walk goes past the volume's cluster
// count or makes more than max_runs runs. Fails on a cluster outside the heap, a free, bad or
// reserved FAT value, a need beyond the cluster count, a chain shorter than need, a chain longer
// than limit, or more runs than max_runs.
bool exfat_cluster_runs(const exfat_volume &vol, uint32_t first, bool contiguous, uint64_t need,
                        uint64_t limit, std::vector<cluster_run> *runs, std::string *err,
                        size_t max_runs = SIZE_MAX);

// Reads the first `bytes` bytes held by runs into *out.
bool exfat_read_runs(const exfat_volume &vol, const std::vector<cluster_run> &runs, uint64_t bytes,
                     std::vector<uint8_t> *out, std::string *err);

inline uint16_t exfat_le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t exfat_le32(const uint8_t *p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t exfat_le64(const uint8_t *p) {
  return uint64_t(exfat_le32(p)) | (uint64_t(exfat_le32(p + 4)) << 32);
}

} // namespace tarn_exfat
