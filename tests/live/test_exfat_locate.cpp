// The exFAT reader of the live add-on on a volume made by our formatter, with files, folders and
// cluster chains written into it here, intact and damaged in the ways a stick can be: every case
// names the pieces it must find or the words of the error it must give.
#include "exfat_format.h"
#include "exfat_locate.h"
#include "test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

using tarn_exfat::exfat_extent;
using tarn_exfat::exfat_volume;

// The cases use fixed cluster numbers up to 1900. A volume of this size has that many only while
// the formatter picks clusters of 16 KiB or less, which base_image checks.
constexpr uint64_t kVolumeBytes = 32ull << 20;

// geo is read once from the intact volume and copied along with the bytes. The helpers below
// therefore still find the FAT and the heap after a case has damaged the boot sector.
struct Image {
  std::vector<uint8_t> bytes;
  exfat_volume geo;   // fd not valid: geometry only
};

// exFAT stores numbers with the low byte first, so 0x1234 becomes 34 12. Writing byte by byte
// works at odd addresses and on any host.
void put16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
void put32(uint8_t *p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }
void put64(uint8_t *p, uint64_t v) { for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i)); }

// Clusters are numbered from 2, so cluster 1000 starts 998 clusters into the heap. c must be a
// cluster of the heap, as nothing here checks it. The pointer goes stale when img.bytes is
// resized.
uint8_t *cluster_at(Image &img, uint32_t c) {
  return &img.bytes[img.geo.heap_offset + uint64_t(c - 2) * img.geo.cluster_bytes];
}

// A FAT entry takes 4 bytes, which puts that of cluster 1700 at byte 6800 of the FAT.
void set_fat(Image &img, uint32_t c, uint32_t next) { put32(&img.bytes[img.geo.fat_offset + c * 4ull], next); }

// Each entry names the next cluster and the last gets the end mark 0xFFFFFFFF. For 1200, 1201,
// 1202, 1300, 1301 the entry of 1202 holds 1300, which is where the file breaks into two runs.
void chain(Image &img, const std::vector<uint32_t> &clusters) {
  for (size_t i = 0; i < clusters.size(); ++i)
    set_fat(img, clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : 0xFFFFFFFFu);
}

// Writes a File, Stream Extension and File Name entry set into the first free slots of the
// directory whose first cluster is dir; returns the set's first byte.
uint8_t *add_entry(Image &img, uint32_t dir, const std::u16string &name, bool folder, uint32_t first,
                   uint64_t length, uint64_t valid, bool contiguous) {
  uint8_t *d = cluster_at(img, dir);
  // A type byte of 0 marks the end of an exFAT directory, so the first such slot is free. The
  // search stays in one cluster and does not check for room: the sets added to the root take 35
  // slots, 1120 bytes, besides what the formatter wrote there.
  size_t slot = 0;
  while (d[slot * 32] != 0) ++slot;
  // A File Name entry holds 15 UTF-16 units, so this rounds up: 8 units need 1 entry, the long
  // name with its 44 needs 3.
  size_t names = (name.size() + 14) / 15;
  uint8_t *e = d + slot * 32;
  // Fields not set below stay 0, among them the times and the name hash. A reader that insisted on
  // the hash would not find these names.
  memset(e, 0, (2 + names) * 32);
  e[0] = 0x85;
  // The count leaves out the File entry itself: one Stream Extension plus the name entries.
  e[1] = uint8_t(1 + names);
  put16(e + 4, folder ? 0x10 : 0x20);
  uint8_t *s = e + 32;
  s[0] = 0xC0;
  // Bit 0 says that clusters may be allocated. Bit 1 says that the file lies in one run and its
  // FAT entries mean nothing, so the contiguous files here need no chain.
  s[1] = uint8_t(0x01 | (contiguous ? 0x02 : 0));
  s[3] = uint8_t(name.size());
  // The valid length comes apart from the full one, because half.iso needs a file whose end was
  // never written.
  put64(s + 8, valid);
  put32(s + 20, first);
  put64(s + 24, length);
  for (size_t n = 0; n < names; ++n) {
    uint8_t *ne = e + 64 + n * 32;
    ne[0] = 0xC1;
    for (size_t c = 0; c < 15 && n * 15 + c < name.size(); ++c) put16(ne + 2 + c * 2, name[n * 15 + c]);
  }
  uint16_t sum = 0;
  // The checksum turns the sum right by one bit and adds the next byte, leaving out bytes 2 and 3,
  // where it is stored itself. With bytes 0x85 and 2 the sum goes from 0x85 to 0x8000 + 0x42 + 2 =
  // 0x8044. The loop has to come after the other fields are filled in.
  for (size_t i = 0; i < (2 + names) * 32; ++i) {
    if (i == 2 || i == 3) continue;
    sum = uint16_t(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + e[i]);
  }
  put16(e + 2, sum);
  return e;
}

// On success the caller owns *fd and must close it. If the file cannot be written, *fd is left as
// it was.
bool open_image(const tarn_test::TempDir &dir, const std::vector<uint8_t> &bytes, int *fd) {
  std::string path = dir.file("volume.img");
  if (!tarn_test::write_file(path, bytes.data(), bytes.size())) return false;
  *fd = open(path.c_str(), O_RDONLY);
  return *fd >= 0;
}

// The volume every case starts from, formatted once by the installer's formatter.
const Image &base_image() {
  static Image img;
  if (!img.bytes.empty()) return img;
  tarn_test::TempDir dir;
  std::string disk = dir.file("volume.img");
  EXPECT_TRUE(tarn_test::make_sparse_file(disk, kVolumeBytes));
  exfat_target target{};
  target.fd = open(disk.c_str(), O_RDWR);
  target.offset = 0;
  target.size = int64_t(kVolumeBytes);
  target.device_path = disk.c_str();
  EXPECT_EQ(tarnwick_format_exfat(&target, -1), 0);
  close(target.fd);
  std::vector<unsigned char> all = tarn_test::read_file(disk);
  img.bytes.assign(all.begin(), all.end());
  int fd = -1;
  std::string err;
  EXPECT_TRUE(open_image(dir, img.bytes, &fd));
  EXPECT_TRUE(tarn_exfat::exfat_volume_open(&img.geo, fd, img.bytes.size(), &err)) << err;
  close(fd);
  img.geo.fd = -1;
  EXPECT_GT(img.geo.cluster_count, 2000u);
  // /dir/file.iso in one run, /frag.iso in two, and a few damaged files.
  uint64_t cb = img.geo.cluster_bytes;
  uint32_t r = img.geo.root_cluster;
  add_entry(img, r, u"dir", true, 1000, cb, cb, true);
  memset(cluster_at(img, 1000), 0, cb);
  add_entry(img, 1000, u"file.iso", false, 1100, 3 * cb + 100, 3 * cb + 100, true);
  add_entry(img, r, u"frag.iso", false, 1200, 5 * cb, 5 * cb, false);
  chain(img, {1200, 1201, 1202, 1300, 1301});
  add_entry(img, r, u"Gr\u00fcn \u00e9t\u00e9 with a name longer than fifteen.iso", false, 1400, cb, cb, true);
  add_entry(img, r, u"short.iso", false, 1500, 3 * cb, 3 * cb, false);
  chain(img, {1500});
  add_entry(img, r, u"half.iso", false, 1600, 2 * cb, cb, true);
  add_entry(img, r, u"empty.iso", false, 0, 0, 0, false);
  add_entry(img, r, u"loop.iso", false, 1700, 4 * cb, 4 * cb, false);
  chain(img, {1700, 1701});
  set_fat(img, 1701, 1700);
  // 64 GiB on a 32 MiB volume, and the whole heap's length, both on chains that go in circles.
  add_entry(img, r, u"huge.iso", false, 1710, 64ull << 30, 64ull << 30, false);
  chain(img, {1710, 1720});
  set_fat(img, 1720, 1710);
  add_entry(img, r, u"heap.iso", false, 1730, img.geo.cluster_count * cb, img.geo.cluster_count * cb, false);
  chain(img, {1730, 1740});
  set_fat(img, 1740, 1730);
  add_entry(img, r, u"free.iso", false, 1800, 3 * cb, 3 * cb, false);
  set_fat(img, 1800, 0);
  add_entry(img, r, u"beyond.iso", false, img.geo.cluster_count - 1, 4 * cb, 4 * cb, true);
  add_entry(img, r, u"outside.iso", false, img.geo.cluster_count + 9, cb, cb, true);
  uint8_t *bad = add_entry(img, r, u"badsum.iso", false, 1900, cb, cb, true);
  put16(bad + 2, uint16_t(bad[2] ^ 0x55));
  return img;
}

struct Case {
  const char *name;
  // A null function leaves the copy of the base image intact.
  std::function<void(Image &)> damage;
  const char *path;
  size_t max_pieces;
  std::vector<std::pair<uint32_t, uint32_t>> runs;   // expected (first cluster, clusters)
  uint64_t size;                                       // expected length in cluster units * cb + extra
  const char *error;                                   // expected words of the error, or null
};

TEST(ExfatLocate, FindsPiecesOrSaysWhyNot) {
  const Image &base = base_image();
  ASSERT_FALSE(base.bytes.empty());
  const uint64_t cb = base.geo.cluster_bytes;
  auto boot = [](Image &img, size_t at, uint8_t v) { img.bytes[at] = v; };
  const Case cases[] = {
      {"contiguous file in a folder", nullptr, "/dir/file.iso", 16, {{1100, 4}}, 3 * cb + 100, nullptr},
      {"names compare without case", nullptr, "/DIR/FILE.ISO", 16, {{1100, 4}}, 3 * cb + 100, nullptr},
      {"empty components are skipped", nullptr, "//dir///file.iso", 16, {{1100, 4}}, 3 * cb + 100, nullptr},
      {"chain in two runs", nullptr, "/frag.iso", 16, {{1200, 3}, {1300, 2}}, 5 * cb, nullptr},
      {"non-ASCII name through the up-case table", nullptr,
       "/GR\u00dcN \u00c9T\u00c9 with a name LONGER than fifteen.iso", 16, {{1400, 1}}, cb, nullptr},
      {"too many pieces", nullptr, "/frag.iso", 1, {}, 0, "pieces, more than 1"},
      {"missing file", nullptr, "/dir/other.iso", 16, {}, 0, "/dir/other.iso does not exist"},
      {"file used as a folder", nullptr, "/frag.iso/x.iso", 16, {}, 0, "/frag.iso is not a folder"},
      {"folder as the file", nullptr, "/dir", 16, {}, 0, "/dir is a folder"},
      {"chain shorter than the file", nullptr, "/short.iso", 16, {}, 0, "ends after 1 of 3 clusters"},
      {"file not completely written", nullptr, "/half.iso", 16, {}, 0, "not completely written"},
      {"empty file", nullptr, "/empty.iso", 16, {}, 0, "/empty.iso is empty"},
      {"chain in a circle", nullptr, "/loop.iso", 16, {}, 0, "cluster 1700 appears twice"},
      {"length beyond the volume, chain in a circle", nullptr, "/huge.iso", 4096, {}, 0,
       "clusters, more than the"},
      {"the heap's length, chain in a circle", nullptr, "/heap.iso", 16, {}, 0, "too many pieces, more than 16"},
      {"free cluster in the chain", nullptr, "/free.iso", 16, {}, 0, "invalid FAT value 0"},
      {"contiguous run past the heap", nullptr, "/beyond.iso", 16, {}, 0, "does not fit the cluster heap"},
      {"first cluster outside the heap", nullptr, "/outside.iso", 16, {}, 0, "outside the cluster heap"},
      {"entry set checksum", nullptr, "/badsum.iso", 16, {}, 0, "fails its checksum"},
      {"dot-dot component", nullptr, "/dir/../frag.iso", 16, {}, 0, ". or .. component"},
      {"invalid UTF-8", nullptr, "/\xc3(.iso", 16, {}, 0, "not valid UTF-8"},
      {"overlong UTF-8", nullptr, "/\xc0\xaf.iso", 16, {}, 0, "not valid UTF-8"},
      {"relative path", nullptr, "frag.iso", 16, {}, 0, "does not begin with /"},
      {"not exFAT", [&](Image &i) { boot(i, 3, 'N'); }, "/frag.iso", 16, {}, 0, "no exFAT boot sector"},
      {"sector size field", [&](Image &i) { boot(i, 108, 8); }, "/frag.iso", 16, {}, 0, "out of range"},
      {"number of FATs", [&](Image &i) { boot(i, 110, 3); }, "/frag.iso", 16, {}, 0, "names 3 FATs"},
      {"boot region checksum", [&](Image &i) { boot(i, 200, uint8_t(i.bytes[200] ^ 1)); }, "/frag.iso",
       16, {}, 0, "boot region's checksum"},
      {"volume larger than its device", [&](Image &i) { i.bytes.resize(i.bytes.size() / 2); }, "/frag.iso",
       16, {}, 0, "larger than its device"},
      {"cluster heap past the volume", [&](Image &i) { put32(&i.bytes[92], 0x7FFFFFFF); }, "/frag.iso", 16,
       {}, 0, "does not fit the volume"},
      {"root cluster outside the heap", [&](Image &i) { put32(&i.bytes[96], 1); }, "/frag.iso", 16, {}, 0,
       "root directory's cluster"},
  };
  tarn_test::TempDir dir;
  for (const Case &c : cases) {
    Image img = base;
    if (c.damage) {
      c.damage(img);
      // a damaged boot sector must fail on its own fault, not on the checksum that covers it
      if (std::string(c.name) != "boot region checksum") {
        uint32_t sum = 0;
        for (int s = 0; s < 11; ++s) {
          for (int b = 0; b < 512; ++b) {
            if (s == 0 && (b == 106 || b == 107 || b == 112)) continue;
            if (size_t(s * 512 + b) >= img.bytes.size()) continue;
            sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + img.bytes[s * 512 + b];
          }
        }
        for (int at = 11 * 512; at < 12 * 512; at += 4) put32(&img.bytes[at], sum);
      }
    }
    int fd = -1;
    ASSERT_TRUE(open_image(dir, img.bytes, &fd)) << c.name;
    exfat_volume vol;
    std::vector<exfat_extent> pieces;
    uint64_t size = 0;
    std::string err;
    bool ok = tarn_exfat::exfat_volume_open(&vol, fd, img.bytes.size(), &err) &&
              tarn_exfat::exfat_locate_file(vol, c.path, c.max_pieces, &pieces, &size, &err);
    close(fd);
    if (c.error) {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
      continue;
    }
    ASSERT_TRUE(ok) << c.name << ": " << err;
    EXPECT_EQ(size, c.size) << c.name;
    ASSERT_EQ(pieces.size(), c.runs.size()) << c.name;
    uint64_t left = c.size;
    for (size_t i = 0; i < pieces.size(); ++i) {
      uint64_t len = std::min<uint64_t>(uint64_t(c.runs[i].second) * cb, left);
      EXPECT_EQ(pieces[i].offset, base.geo.heap_offset + uint64_t(c.runs[i].first - 2) * cb)
          << c.name << " piece " << i;
      EXPECT_EQ(pieces[i].length, len) << c.name << " piece " << i;
      left -= len;
    }
  }
}

// The init is process 1 of a machine that may have little memory: a file whose length claims far
// more clusters than the volume has, on a chain in a circle, is refused without walking the chain
// for the length it claims (which took memory until the allocation failed).
TEST(ExfatLocate, HugeFileOnALoopingChainStaysWithinMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address-space limit cannot be set under AddressSanitizer";
#else
  const Image &base = base_image();
  ASSERT_FALSE(base.bytes.empty());
  tarn_test::TempDir dir;
  int fd = -1;
  ASSERT_TRUE(open_image(dir, base.bytes, &fd));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for the reader's tables and this process as it is, not for a walk of 64 GiB.
    std::ifstream status("/proc/self/status");
    std::string line;
    unsigned long long vm_kib = 0;
    while (std::getline(status, line))
      if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoull(line.substr(7));
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = rlim_t((vm_kib << 10) + (48ull << 20));
    if (vm_kib == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    exfat_volume vol;
    std::vector<exfat_extent> pieces;
    uint64_t size = 0;
    std::string err;
    bool ok = false;
    try {
      ok = tarn_exfat::exfat_volume_open(&vol, fd, base.bytes.size(), &err) &&
           tarn_exfat::exfat_locate_file(vol, "/huge.iso", 4096, &pieces, &size, &err);
    } catch (const std::bad_alloc &) {
      _exit(2);
    }
    _exit(!ok && err.find("clusters, more than the") != std::string::npos ? 0 : 1);
  }
  close(fd);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the lookup was ended by signal " << WTERMSIG(status);
  EXPECT_NE(WEXITSTATUS(status), 2) << "the lookup ran out of memory";
  EXPECT_NE(WEXITSTATUS(status), 3) << "no address-space limit could be set";
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

} // namespace
