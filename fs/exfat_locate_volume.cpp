// The volume side of the exFAT lookup: boot sector, FAT chains, up-case table.
#include "exfat_checksum.h"
#include "exfat_locate_internal.h"

#include "disk_io.h"

#include <algorithm>
#include <cstring>

namespace tarn_exfat {
namespace {

// Opens a volume and gives access to its clusters. exfat_volume_open checks the boot sector,
// derives byte offsets from it, verifies the boot region's checksum and then loads the up-case
// table, using the same chain and read functions that later serve directory and file lookups.
// exfat_cluster_runs turns a start cluster into runs, and exfat_read_runs turns runs into bytes;
// device reads pass through read_exact, which holds them to the device's size. The exfat_volume is
// the only shared state: the open fills it and the lookups merely read it.
constexpr uint32_t kFatEnd = 0xFFFFFFFFu;
constexpr uint32_t kFatBad = 0xFFFFFFF7u;
constexpr size_t kFatBlock = 4096;
// A table without compression takes 65536 * 2 = 131072 bytes; the limit leaves 4096 more.
constexpr uint64_t kMaxUpcaseBytes = 2 * 65536 + 4096;

bool read_exact(const exfat_volume &vol, uint64_t offset, void *buf, size_t len, std::string *err) {
  // Comparing len with what remains after offset avoids the sum offset + len, which could wrap.
  // The first test keeps the subtraction from going below zero.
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

// One FAT block kept between lookups of neighbouring entries: a chain of a large file reads
// each FAT block once instead of once per cluster.
struct fat_cache {
  // No real block has this number, so the first lookup is sure to read.
  uint64_t block = UINT64_MAX;
  uint8_t bytes[kFatBlock];
};

// Each entry is 4 bytes. With the FAT at byte 65536, cluster 1500 has its entry at 71536, which is
// block 17, byte 1904. The FAT begins on a sector boundary, so an entry never straddles two
// blocks.
bool fat_next(const exfat_volume &vol, fat_cache *cache, uint32_t cluster, uint32_t *next,
              std::string *err) {
  uint64_t at = vol.fat_offset + uint64_t(cluster) * 4;
  uint64_t block = at / kFatBlock;
  if (cache->block != block) {
    uint64_t start = block * kFatBlock;
    size_t len = kFatBlock;
    // The device may end inside the block; then only the part that exists is read, provided it
    // still contains the wanted entry.
    if (start + len > vol.device_bytes) len = size_t(vol.device_bytes - start);
    if (len < (at - start) + 4 || !read_exact(vol, start, cache->bytes, len, err)) {
      if (err->empty()) *err = "the FAT lies beyond the end of the device";
      return false;
    }
    // Set only after the read succeeded, so the number is not attached to bytes that were never
    // loaded.
    cache->block = block;
  }
  *next = exfat_le32(cache->bytes + (at - block * kFatBlock));
  return true;
}

// Cluster numbers start at 2, so a heap of 100 clusters has numbers 2 to 101.
bool in_heap(const exfat_volume &vol, uint32_t cluster) {
  return cluster >= 2 && uint64_t(cluster) <= uint64_t(vol.cluster_count) + 1;
}

// Expands the compressed form of an up-case table (0xFFFF, n: n characters map to themselves)
// into 65536 entries; characters the table does not reach map to themselves.
bool expand_upcase(const std::vector<uint8_t> &raw, std::vector<uint16_t> *table, std::string *err) {
  table->assign(65536, 0);
  // Starting from the identity lets a skipped stretch be handled by just moving the index.
  for (uint32_t c = 0; c < 65536; ++c) (*table)[c] = uint16_t(c);
  uint32_t index = 0;
  size_t count = raw.size() / 2;
  for (size_t i = 0; i < count; ++i) {
    uint16_t v = exfat_le16(&raw[i * 2]);
    // The values FFFF, 0061, 0041 leave characters 0 to 0x60 as they are and then map 0x61 to
    // 0x41. A 0xFFFF with no value after it is stored as an ordinary mapping.
    if (v == 0xFFFF && i + 1 < count) {
      uint32_t skip = exfat_le16(&raw[++i * 2]);
      index += skip;
    } else {
      if (index >= 65536) {
        *err = "the up-case table maps more than 65536 characters";
        return false;
      }
      (*table)[index++] = v;
    }
    // An index of exactly 65536 is a complete table; only a skip that goes past it is refused.
    if (index > 65536) {
      *err = "the up-case table maps more than 65536 characters";
      return false;
    }
  }
  return true;
}

// Finds the up-case table's entry among the root directory's first entries (it is a critical
// primary entry of the root) and loads it, checking its checksum.
bool load_upcase(exfat_volume *vol, std::string *err) {
  std::vector<cluster_run> runs;
  // The root's whole chain is walked although just its first cluster is read below, so a broken
  // root chain already fails the open. On success there is at least one run, which makes runs[0]
  // valid.
  if (!exfat_cluster_runs(*vol, vol->root_cluster, false, 0,
                          kExfatLocateMaxDirBytes / vol->cluster_bytes + 1, &runs, err)) {
    *err = "root directory: " + *err;
    return false;
  }
  // The root's critical entries come first; its first cluster holds them.
  std::vector<uint8_t> dir;
  if (!exfat_read_runs(*vol, {cluster_run{runs[0].first, 1}}, vol->cluster_bytes, &dir, err))
    return false;
  for (size_t at = 0; at + 32 <= dir.size(); at += 32) {
    const uint8_t *e = &dir[at];
    if (e[0] == 0x00) break;
    if (e[0] != 0x82) continue;
    uint32_t sum = exfat_le32(e + 4);
    uint32_t first = exfat_le32(e + 20);
    uint64_t len = exfat_le64(e + 24);
    // Bounding the length here keeps the rounding below from wrapping and limits the memory taken
    // for the raw table.
    if (len < 2 || len > kMaxUpcaseBytes || !in_heap(*vol, first)) {
      *err = "the up-case table's entry is damaged";
      return false;
    }
    std::vector<cluster_run> table_runs;
    uint64_t need = (len + vol->cluster_bytes - 1) / vol->cluster_bytes;
    std::vector<uint8_t> raw;
    if (!exfat_cluster_runs(*vol, first, false, need, need, &table_runs, err) ||
        !exfat_read_runs(*vol, table_runs, len, &raw, err)) {
      *err = "up-case table: " + *err;
      return false;
    }
    // The checksum covers the table as stored, so it is taken before the expansion.
    if (exfat_table_checksum(raw.data(), raw.size()) != sum) {
      *err = "the up-case table's checksum does not match";
      return false;
    }
    return expand_upcase(raw, &vol->upcase, err);
  }
  *err = "the root directory has no up-case table";
  return false;
}

// A chain that comes back to a cluster it holds already (a circle in a damaged FAT) would give
// the same bytes twice.
bool runs_disjoint(const std::vector<cluster_run> &runs, std::string *err) {
  // Works on a copy, because the runs themselves must stay in file order. Once sorted by first
  // cluster, any overlap shows up between neighbours: a chain 5, 6, 7, 6 gives runs {5, 3} and {6,
  // 1}, and 5 + 3 > 6.
  std::vector<cluster_run> sorted = runs;
  std::sort(sorted.begin(), sorted.end(),
            [](const cluster_run &a, const cluster_run &b) { return a.first < b.first; });
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (uint64_t(sorted[i - 1].first) + sorted[i - 1].count > sorted[i].first) {
      *err = "cluster " + std::to_string(sorted[i].first) + " appears twice in the cluster chain";
      return false;
    }
  }
  return true;
}

} // namespace

bool exfat_boot_sector_serial(const uint8_t sector[512], uint32_t *serial) {
  static const uint8_t jump[3] = {0xEB, 0x76, 0x90};
  if (memcmp(sector, jump, 3) != 0 || memcmp(sector + 3, "EXFAT   ", 8) != 0 ||
      sector[510] != 0x55 || sector[511] != 0xAA)
    return false;
  *serial = exfat_le32(sector + 100);
  return true;
}

bool exfat_volume_open(exfat_volume *vol, int fd, uint64_t device_bytes, std::string *err) {
  *vol = exfat_volume{};
  vol->fd = fd;
  vol->device_bytes = device_bytes;
  uint8_t boot[512];
  // Two boot regions of 12 sectors each, at the smallest sector size, are the least that can
  // precede a FAT.
  if (device_bytes < 24 * 512 || !read_exact(*vol, 0, boot, sizeof boot, err)) {
    if (err->empty()) *err = "the device is too small for an exFAT volume";
    return false;
  }
  if (!exfat_boot_sector_serial(boot, &vol->serial)) {
    *err = "no exFAT boot sector";
    return false;
  }
  // These bytes lie where FAT and NTFS keep their own parameters; exFAT requires zeros here.
  for (int i = 11; i < 64; ++i) {
    if (boot[i] != 0) {
      *err = "the boot sector's must-be-zero field is not zero";
      return false;
    }
  }
  uint64_t volume_sectors = exfat_le64(boot + 72);
  uint32_t fat_offset = exfat_le32(boot + 80);
  uint32_t fat_length = exfat_le32(boot + 84);
  uint32_t heap_offset = exfat_le32(boot + 88);
  uint32_t cluster_count = exfat_le32(boot + 92);
  uint32_t root = exfat_le32(boot + 96);
  uint16_t flags = exfat_le16(boot + 106);
  uint8_t bps_shift = boot[108];
  uint8_t spc_shift = boot[109];
  uint8_t fats = boot[110];
  // Sectors are 512 to 4096 bytes and clusters at most 2^25 bytes, 32 MiB, so cluster_bytes fits
  // in 32 bits.
  if (bps_shift < 9 || bps_shift > 12 || spc_shift > 25 - bps_shift) {
    *err = "the boot sector's sector or cluster size is out of range";
    return false;
  }
  if (fats != 1 && fats != 2) {
    *err = "the boot sector names " + std::to_string(fats) + " FATs";
    return false;
  }
  uint64_t bps = 1ull << bps_shift;
  // Divides the device size instead of multiplying the sector count, which comes from the volume
  // and could overflow.
  if (volume_sectors > device_bytes / bps) {
    *err = "the volume is larger than its device";
    return false;
  }
  // The FAT needs an entry for each cluster plus the two reserved ones, the heap must start after
  // the last FAT, and it must end within the volume. The 64-bit casts keep these sums from
  // wrapping.
  if (cluster_count < 1 || cluster_count > 0xFFFFFFF5u || fat_offset < 24 ||
      uint64_t(fat_length) * bps < (uint64_t(cluster_count) + 2) * 4 ||
      uint64_t(heap_offset) < uint64_t(fat_offset) + uint64_t(fat_length) * fats ||
      uint64_t(heap_offset) + (uint64_t(cluster_count) << spc_shift) > volume_sectors) {
    *err = "the boot sector's FAT or cluster heap does not fit the volume";
    return false;
  }
  vol->bytes_per_sector = uint32_t(bps);
  vol->cluster_bytes = uint32_t(bps << spc_shift);
  vol->cluster_count = cluster_count;
  vol->root_cluster = root;
  vol->heap_offset = uint64_t(heap_offset) * bps;
  // Bit 0 of the flags selects the second FAT, which directly follows the first; it counts only
  // when two exist.
  bool second = fats == 2 && (flags & 1);
  vol->fat_offset = (uint64_t(fat_offset) + (second ? fat_length : 0)) * bps;
  if (!in_heap(*vol, root)) {
    *err = "the root directory's cluster lies outside the cluster heap";
    return false;
  }
  // The boot region's checksum: sectors 0 to 10 summed, sector 11 filled with the sum.
  std::vector<uint8_t> region(12 * bps);
  if (!read_exact(*vol, 0, region.data(), region.size(), err)) return false;
  uint32_t sum = 0;
  for (uint64_t s = 0; s < 11; ++s) {
    // The sum is fed 512 bytes at a time, so 4096-byte sectors take 8 calls each. Only the very
    // first piece is flagged as the boot sector, whose volume flags and percent-in-use bytes exFAT
    // leaves out of the sum.
    for (uint64_t part = 0; part < bps; part += 512)
      sum = exfat_boot_checksum_sector(sum, &region[s * bps + part], s == 0 && part == 0);
  }
  for (uint64_t at = 11 * bps; at < 12 * bps; at += 4) {
    if (exfat_le32(&region[at]) != sum) {
      *err = "the boot region's checksum does not match";
      return false;
    }
  }
  // Comes last because following the root's chain needs the FAT offset, heap offset and cluster
  // size set above.
  return load_upcase(vol, err);
}

bool exfat_cluster_runs(const exfat_volume &vol, uint32_t first, bool contiguous, uint64_t need,
                        uint64_t limit, std::vector<cluster_run> *runs, std::string *err,
                        size_t max_runs) {
  runs->clear();
  if (!in_heap(vol, first)) {
    *err = "cluster " + std::to_string(first) + " lies outside the cluster heap";
    return false;
  }
  // No allocation holds more clusters than the heap has: a longer length comes from a damaged or
  // hostile entry, and its chain could only go round in circles for as long as the length says.
  if (need > vol.cluster_count) {
    *err = "the allocation claims " + std::to_string(need) + " clusters, more than the " +
           std::to_string(vol.cluster_count) + " of the cluster heap";
    return false;
  }
  if (limit > vol.cluster_count) limit = vol.cluster_count;
  if (contiguous) {
    if (need == 0 || need > limit || uint64_t(first) + need - 1 > uint64_t(vol.cluster_count) + 1) {
      *err = "the contiguous allocation does not fit the cluster heap";
      return false;
    }
    runs->push_back({first, uint32_t(need)});
    return true;
  }
  fat_cache cache;
  uint32_t cluster = first;
  uint64_t taken = 0;
  for (;;) {
    if (taken >= limit) {
      *err = "the cluster chain is longer than " + std::to_string(limit) + " clusters";
      return false;
    }
    if (!runs->empty() && runs->back().first + runs->back().count == cluster) {
      runs->back().count++;
    } else {
      if (runs->size() >= max_runs) {
        *err = "it lies in too many pieces, more than " + std::to_string(max_runs);
        return false;
      }
      runs->push_back({cluster, 1});
    }
    ++taken;
    if (need != 0 && taken == need) return runs_disjoint(*runs, err);
    uint32_t next = 0;
    if (!fat_next(vol, &cache, cluster, &next, err)) return false;
    if (next == kFatEnd) {
      if (need == 0) return runs_disjoint(*runs, err);
      *err = "the cluster chain ends after " + std::to_string(taken) + " of " +
             std::to_string(need) + " clusters";
      return false;
    }
    if (next == kFatBad || !in_heap(vol, next)) {
      *err = "the cluster chain holds the invalid FAT value " + std::to_string(next);
      return false;
    }
    cluster = next;
  }
}

bool exfat_read_runs(const exfat_volume &vol, const std::vector<cluster_run> &runs, uint64_t bytes,
                     std::vector<uint8_t> *out, std::string *err) {
  out->assign(size_t(bytes), 0);
  uint64_t done = 0;
  for (const cluster_run &r : runs) {
    if (done == bytes) break;
    uint64_t len = uint64_t(r.count) * vol.cluster_bytes;
    // The last run may hold more than is wanted; only the remaining bytes are read, which keeps
    // the read inside *out.
    if (len > bytes - done) len = bytes - done;
    uint64_t at = vol.heap_offset + uint64_t(r.first - 2) * vol.cluster_bytes;
    if (!read_exact(vol, at, out->data() + done, size_t(len), err)) return false;
    done += len;
  }
  if (done != bytes) {
    *err = "the allocation holds fewer bytes than its length";
    return false;
  }
  return true;
}

} // namespace tarn_exfat
