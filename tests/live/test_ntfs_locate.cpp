// The NTFS reader of the live add-on on real volumes: made by mkntfs, files and folders written by
// ntfs-3g (in one piece, in many pieces, in so many that the file's runs spill into an attribute
// list, in a folder large enough for index blocks), and copies of such a volume damaged in the
// ways a stick can be. Every case names the bytes it must find or the words of the error it gives.
#include "ntfs_locate.h"
#include "test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

namespace {

using tarn_ntfs::ntfs_extent;
using tarn_ntfs::ntfs_volume;

constexpr uint64_t kVolumeBytes = 48ull << 20;

void put64(uint8_t *p, uint64_t v) { for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i)); }
uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t *p) { return uint32_t(le16(p)) | (uint32_t(le16(p + 2)) << 16); }
uint64_t le64(const uint8_t *p) { return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32); }

// Bytes of the file name as written: pattern of the file's own seed, so a wrong range shows.
std::vector<uint8_t> pattern(size_t len, uint8_t seed) {
  std::vector<uint8_t> v(len);
  for (size_t i = 0; i < len; ++i) v[i] = uint8_t(seed + i * 7 + (i >> 12));
  return v;
}

// One volume made once for every case: its bytes and what was written into it.
struct Volume {
  bool made = false;
  std::string why;                 // why it could not be made
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> whole, frag, listed, deep;
};

bool write_all(const std::string &path, const std::vector<uint8_t> &data) {
  return tarn_test::write_file(path, data.data(), data.size());
}

// Fills the volume's free space with files of two clusters, then deletes every other one in the
// order of their place on the volume (FIBMAP through ntfs-3g), so that what is written next gets
// two clusters at a time.
bool make_holes(const std::string &mnt) {
  std::string dir = mnt + "/fill";
  if (mkdir(dir.c_str(), 0755) != 0) return false;
  std::vector<uint8_t> two(8192, 0x5A);
  std::vector<std::pair<int, int>> where;   // (block, file)
  for (int n = 0; n < 20000; ++n) {
    std::string f = dir + "/" + std::to_string(n);
    if (!write_all(f, two)) {
      unlink(f.c_str());
      break;
    }
    int fd = open(f.c_str(), O_RDONLY);
    int block = 0;
    bool ok = fd >= 0 && ioctl(fd, FIBMAP, &block) == 0;
    if (fd >= 0) close(fd);
    if (!ok) return false;
    where.push_back({block, n});
  }
  std::sort(where.begin(), where.end());
  for (size_t k = 0; k < where.size(); k += 2)
    unlink((dir + "/" + std::to_string(where[k].second)).c_str());
  return where.size() > 1000;
}

const Volume &volume() {
  static Volume v;
  static bool tried = false;
  if (tried) return v;
  tried = true;
  v.why = tarn_test::loop_unavailable_reason();
  if (!v.why.empty()) return v;
  for (const char *tool : {"mkntfs", "ntfs-3g", "ntfsinfo"}) {
    if (!tarn_test::have_tool(tool)) {
      v.why = std::string(tool) + " is not installed (package ntfs-3g)";
      return v;
    }
  }
  if (access("/dev/fuse", F_OK) != 0) {
    v.why = "no /dev/fuse for ntfs-3g";
    return v;
  }
  tarn_test::TempDir dir;
  std::string img = dir.file("ntfs.img");
  std::string out;
  if (!tarn_test::make_sparse_file(img, kVolumeBytes) ||
      tarn_test::run("mkntfs -Q -F -q -c 4096 -L Tarnwick '" + img + "'", &out) != 0) {
    v.why = "mkntfs failed: " + out;
    return v;
  }
  {
    tarn_test::LoopDevice loop(img);
    std::string mnt = dir.file("mnt");
    mkdir(mnt.c_str(), 0700);
    if (!loop.ok() || tarn_test::run("ntfs-3g '" + loop.path() + "' '" + mnt + "'", &out) != 0) {
      v.why = "ntfs-3g cannot mount the volume: " + out;
      return v;
    }
    v.whole = pattern(3u << 20, 1);
    v.frag = pattern((100u << 10) + 1234, 2);
    v.listed = pattern(700 * 4096, 3);
    v.deep = pattern(100000, 4);
    std::string iso_dir = mnt + "/Live ISOs";
    bool ok = mkdir(iso_dir.c_str(), 0755) == 0 && mkdir((mnt + "/many").c_str(), 0755) == 0 &&
              write_all(iso_dir + "/D\u00e9bian \u00dcn\u00efcode live.iso", v.whole) &&
              write_all(mnt + "/tiny.iso", pattern(100, 5)) &&
              symlink("tiny.iso", (mnt + "/link.iso").c_str()) == 0;
    // a folder with enough names for index blocks below its index root
    for (int i = 0; ok && i < 300; ++i)
      ok = write_all(mnt + "/many/file-with-a-long-name-" + std::to_string(i) + ".bin", pattern(10, 6));
    ok = ok && write_all(mnt + "/many/zz-last.iso", v.deep);
    // the rest of the files into holes of two clusters
    ok = ok && make_holes(mnt) && write_all(mnt + "/frag.iso", v.frag) && write_all(mnt + "/listed.iso", v.listed);
    // a sparse file: ntfs-3g leaves the gap unallocated
    int fd = ok ? open((mnt + "/sparse.iso").c_str(), O_WRONLY | O_CREAT, 0644) : -1;
    ok = fd >= 0 && pwrite(fd, "x", 1, 8u << 20) == 1 && close(fd) == 0;
    tarn_test::run("umount '" + mnt + "'", &out);
    if (!ok) {
      v.why = "writing the files with ntfs-3g failed";
      return v;
    }
  }
  // the attribute list is what the case with 700 runs is about
  if (tarn_test::run("ntfsinfo -F /listed.iso '" + img + "' | grep -q ATTRIBUTE_LIST", &out) != 0) {
    v.why = "ntfs-3g wrote /listed.iso without an attribute list";
    return v;
  }
  std::vector<unsigned char> all = tarn_test::read_file(img);
  v.bytes.assign(all.begin(), all.end());
  v.made = v.bytes.size() == kVolumeBytes;
  return v;
}

// Where an MFT record of the image holding the UTF-16 name begins, or 0.
size_t record_with_name(const std::vector<uint8_t> &img, const std::u16string &name) {
  std::vector<uint8_t> want;
  for (char16_t c : name) {
    want.push_back(uint8_t(c));
    want.push_back(uint8_t(c >> 8));
  }
  for (size_t at = 0; at + 1024 <= img.size(); at += 1024) {
    if (memcmp(&img[at], "FILE", 4) != 0) continue;
    if (std::search(img.begin() + long(at), img.begin() + long(at + 1024), want.begin(), want.end()) !=
        img.begin() + long(at + 1024))
      return at;
  }
  return 0;
}

// A record's bytes with its update sequence applied (for finding fields), and the byte of the
// stored record that holds byte `at` of the applied one (the stride ends live in the sequence).
std::vector<uint8_t> applied(const std::vector<uint8_t> &img, size_t rec) {
  std::vector<uint8_t> r(img.begin() + long(rec), img.begin() + long(rec + 1024));
  uint16_t usa = le16(&r[4]);
  for (int i = 1; i <= 2; ++i) memcpy(&r[size_t(i) * 512 - 2], &r[usa + 2 * i], 2);
  return r;
}
size_t stored_at(const std::vector<uint8_t> &img, size_t rec, size_t at) {
  if (at % 512 < 510) return rec + at;
  return rec + le16(&img[rec + 4]) + 2 * (at / 512 + 1) + (at % 512 - 510);
}
// The offset in the applied record of its first attribute of type.
size_t attr_at(const std::vector<uint8_t> &r, uint32_t type) {
  for (size_t at = le16(&r[20]); at + 8 < r.size() && le32(&r[at]) != 0xFFFFFFFFu; at += le32(&r[at + 4])) {
    if (le32(&r[at]) == type) return at;
    if (le32(&r[at + 4]) == 0) break;
  }
  return 0;
}

void poke64(std::vector<uint8_t> &img, size_t rec, size_t at, uint64_t v) {
  uint8_t b[8];
  put64(b, v);
  for (size_t i = 0; i < 8; ++i) img[stored_at(img, rec, at + i)] = b[i];
}

struct Found {
  bool ok;
  std::string err;
  std::vector<ntfs_extent> pieces;
  uint64_t size;
  std::vector<uint8_t> data;   // the bytes of the pieces
};

Found locate(const std::vector<uint8_t> &bytes, const std::string &path, size_t max = 4096) {
  Found f{false, "", {}, 0, {}};
  tarn_test::TempDir dir;
  std::string file = dir.file("copy.img");
  if (!tarn_test::write_file(file, bytes.data(), bytes.size())) {
    f.err = "cannot write the copy";
    return f;
  }
  int fd = open(file.c_str(), O_RDONLY);
  ntfs_volume vol;
  f.ok = tarn_ntfs::ntfs_volume_open(&vol, fd, bytes.size(), &f.err) &&
         tarn_ntfs::ntfs_locate_file(vol, path, max, &f.pieces, &f.size, &f.err);
  close(fd);
  for (const ntfs_extent &p : f.pieces) {
    if (p.offset + p.length > bytes.size()) break;
    f.data.insert(f.data.end(), bytes.begin() + long(p.offset), bytes.begin() + long(p.offset + p.length));
  }
  return f;
}

#define NTFS_VOLUME_OR_SKIP(v)                                  \
  const Volume &v = volume();                                   \
  if (!v.made) GTEST_SKIP() << v.why

TEST(NtfsLocate, FindsFilesWrittenByNtfs3g) {
  NTFS_VOLUME_OR_SKIP(v);
  struct Row {
    const char *path;
    const std::vector<uint8_t> *data;
    bool pieces;   // in more than one piece
  };
  const Row rows[] = {
      {"/Live ISOs/D\u00e9bian \u00dcn\u00efcode live.iso", &v.whole, false},
      {"/live isos/D\u00c9BIAN \u00fcN\u00cfCODE LIVE.ISO", &v.whole, false},   // case as Windows folds it
      {"/frag.iso", &v.frag, true},
      {"/listed.iso", &v.listed, true},                                   // runs in an attribute list
      {"/many/zz-last.iso", &v.deep, false},                              // in an index block
      {"//Live ISOs//D\u00e9bian \u00dcn\u00efcode live.iso", &v.whole, false},
  };
  for (const Row &row : rows) {
    Found f = locate(v.bytes, row.path);
    ASSERT_TRUE(f.ok) << row.path << ": " << f.err;
    EXPECT_EQ(f.size, row.data->size()) << row.path;
    EXPECT_TRUE(f.data == *row.data) << row.path << ": the pieces do not hold the file's bytes";
    if (row.pieces)
      EXPECT_GT(f.pieces.size(), 1u) << row.path;
    else
      EXPECT_EQ(f.pieces.size(), 1u) << row.path;
  }
  EXPECT_GT(locate(v.bytes, "/listed.iso").pieces.size(), 300u);
}

TEST(NtfsLocate, RefusesWhatCannotBeMapped) {
  NTFS_VOLUME_OR_SKIP(v);
  const std::pair<const char *, const char *> rows[] = {
      {"/missing.iso", "/missing.iso does not exist"},
      {"/Live ISOs", "/Live ISOs is a folder"},
      {"/frag.iso/x.iso", "/frag.iso is not a folder"},
      {"/tiny.iso", "keeps it inside its MFT record"},
      {"/link.iso", "/link.iso is a link"},
      {"/sparse.iso", "/sparse.iso is a sparse file"},
      {"/a/../frag.iso", ". or .. component"},
      {"relative.iso", "does not begin with /"},
  };
  for (const auto &row : rows) {
    Found f = locate(v.bytes, row.first);
    EXPECT_FALSE(f.ok) << row.first;
    EXPECT_NE(f.err.find(row.second), std::string::npos) << row.first << ": " << f.err;
  }
  Found few = locate(v.bytes, "/listed.iso", 10);
  EXPECT_FALSE(few.ok);
  EXPECT_NE(few.err.find("lies in more than 10 pieces"), std::string::npos) << few.err;
}

// Damage made in a copy of the volume; each must give its error, never a wrong range.
TEST(NtfsLocate, DamagedVolumesGiveErrors) {
  NTFS_VOLUME_OR_SKIP(v);
  const std::u16string frag = u"frag.iso";
  struct Row {
    const char *name;
    std::function<bool(std::vector<uint8_t> &)> damage;
    const char *path;
    const char *error;
  };
  auto data_attr = [&](std::vector<uint8_t> &img, size_t *rec, std::vector<uint8_t> *r) {
    *rec = record_with_name(img, frag);
    if (*rec == 0) return size_t(0);
    *r = applied(img, *rec);
    return attr_at(*r, 0x80);
  };
  const Row rows[] = {
      {"not NTFS", [](std::vector<uint8_t> &img) { memcpy(&img[3], "MSDOS5.0", 8); return true; }, "/frag.iso",
       "no NTFS boot sector"},
      {"cluster size", [](std::vector<uint8_t> &img) { img[0x0D] = 3; return true; }, "/frag.iso",
       "cluster size is out of range"},
      {"volume larger than device",
       [](std::vector<uint8_t> &img) { put64(&img[0x28], kVolumeBytes); return true; }, "/frag.iso",
       "larger than its device"},
      {"MFT beyond the volume", [](std::vector<uint8_t> &img) { put64(&img[0x30], 1ull << 40); return true; },
       "/frag.iso", "MFT lies outside the volume"},
      {"torn record",
       [&](std::vector<uint8_t> &img) {
         size_t rec = record_with_name(img, frag);
         if (rec == 0) return false;
         img[rec + 510] ^= 0xFF;   // a stride end that no longer carries the update sequence number
         return true;
       },
       "/frag.iso", "not completely written (its update sequence does not match)"},
      {"run beyond the volume",
       [&](std::vector<uint8_t> &img) {
         size_t rec;
         std::vector<uint8_t> r;
         size_t a = data_attr(img, &rec, &r);
         if (a == 0 || r[a + 8] == 0) return false;
         size_t runs = a + le16(&r[a + 32]);
         unsigned len_size = r[runs] & 0x0F, off_size = r[runs] >> 4;
         if (off_size < 2) return false;
         // the first run's cluster number becomes far beyond the volume's end
         img[stored_at(img, rec, runs + 1 + len_size + off_size - 1)] = 0x7F;
         return true;
       },
       "/frag.iso", "a data run lies outside the volume"},
      {"initialised size short",
       [&](std::vector<uint8_t> &img) {
         size_t rec;
         std::vector<uint8_t> r;
         size_t a = data_attr(img, &rec, &r);
         if (a == 0 || r[a + 8] == 0) return false;
         poke64(img, rec, a + 56, le64(&r[a + 48]) - 4096);
         return true;
       },
       "/frag.iso", "/frag.iso is not completely written"},
      {"data size beyond the runs",
       [&](std::vector<uint8_t> &img) {
         size_t rec;
         std::vector<uint8_t> r;
         size_t a = data_attr(img, &rec, &r);
         if (a == 0 || r[a + 8] == 0) return false;
         poke64(img, rec, a + 48, le64(&r[a + 48]) + (64u << 20));
         poke64(img, rec, a + 56, le64(&r[a + 48]) + (64u << 20));
         return true;
       },
       "/frag.iso", "hold fewer bytes than its length"},
      {"attribute length",
       [&](std::vector<uint8_t> &img) {
         size_t rec;
         std::vector<uint8_t> r;
         size_t a = data_attr(img, &rec, &r);
         if (a == 0) return false;
         img[stored_at(img, rec, a + 5)] = 0x7F;   // thousands of bytes past the record's end
         return true;
       },
       "/frag.iso", "attribute of a bad length"},
      {"record freed",
       [&](std::vector<uint8_t> &img) {
         size_t rec = record_with_name(img, frag);
         if (rec == 0) return false;
         img[rec + 22] &= uint8_t(~1u);
         return true;
       },
       "/frag.iso", "is not in use"},
  };
  for (const Row &row : rows) {
    std::vector<uint8_t> img = v.bytes;
    ASSERT_TRUE(row.damage(img)) << row.name << ": the damage found nothing to change";
    Found f = locate(img, row.path);
    EXPECT_FALSE(f.ok) << row.name;
    EXPECT_NE(f.err.find(row.error), std::string::npos) << row.name << ": " << f.err;
  }
}

// Every boot sector field and MFT record byte of the file changed in turn: the reader says
// something or finds the file's own bytes, and never reads outside the device (ASan watches).
TEST(NtfsLocate, EveryByteOfTheRecordChangedStaysSafe) {
  NTFS_VOLUME_OR_SKIP(v);
  size_t rec = record_with_name(v.bytes, u"frag.iso");
  ASSERT_NE(rec, 0u);
  tarn_test::TempDir dir;
  std::string file = dir.file("copy.img");
  ASSERT_TRUE(tarn_test::write_file(file, v.bytes.data(), v.bytes.size()));
  int fd = open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  auto check = [&](size_t at, uint8_t value) {
    uint8_t old = v.bytes[at];
    ASSERT_EQ(pwrite(fd, &value, 1, off_t(at)), 1);
    ntfs_volume vol;
    std::vector<ntfs_extent> pieces;
    uint64_t size = 0;
    std::string err;
    if (tarn_ntfs::ntfs_volume_open(&vol, fd, v.bytes.size(), &err) &&
        tarn_ntfs::ntfs_locate_file(vol, "/frag.iso", 4096, &pieces, &size, &err)) {
      for (const ntfs_extent &p : pieces) EXPECT_LE(p.offset + p.length, v.bytes.size()) << at;
    } else {
      EXPECT_FALSE(err.empty()) << "byte " << at << " gave a failure without a reason";
    }
    ASSERT_EQ(pwrite(fd, &old, 1, off_t(at)), 1);
  };
  for (size_t at = 0; at < 512; ++at) check(at, uint8_t(v.bytes[at] ^ 0x80));
  for (size_t at = rec; at < rec + 1024; ++at) {
    check(at, uint8_t(v.bytes[at] ^ 0xFF));
    check(at, 0);
  }
  close(fd);
}

} // namespace
