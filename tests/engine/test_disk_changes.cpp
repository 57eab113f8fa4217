// Writing only the pages that change, on a plain file standing in for a disk whose first and last
// 64 KiB are known: what is left out, what is written, and what the read-back compares.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "disk_changes.h"
#include "test_util.h"

using tarn_test::TempDir;

namespace {

const size_t kDisk = 1 << 20;
const size_t kEdge = 64 << 10;

std::vector<uint8_t> pattern(size_t n, unsigned seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>((i * 31 + seed) ^ (i >> 12));
    return v;
}

struct Disk {
    TempDir dir;
    std::string path = dir.file("disk");
    int fd = -1;
    std::vector<uint8_t> now = pattern(kDisk, 1); // what the disk holds
    Disk()
    {
        fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
        EXPECT_EQ(pwrite(fd, now.data(), now.size(), 0), static_cast<ssize_t>(now.size()));
    }
    ~Disk() { close(fd); }
    std::vector<uint8_t> read(uint64_t at, size_t n) const
    {
        std::vector<uint8_t> v(n);
        EXPECT_EQ(pread(fd, v.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
        return v;
    }
    tarn_disk_edges edges() const
    {
        tarn_disk_edges e;
        e.head = now.data();
        e.tail = now.data() + kDisk - kEdge;
        e.disk_size = kDisk;
        e.len = kEdge;
        return e;
    }
};

} // namespace

TEST(DiskChanges, WritesOnlyThePagesThatDifferFromWhatIsKnown)
{
    struct Case {
        const char *what;
        uint64_t at;                  // the region on the disk
        size_t len;
        std::vector<size_t> changed;  // region bytes whose new value differs from the disk's
        bool known;                   // edges given
        size_t written;               // bytes the writes must take
    } cases[] = {
        {"nothing known: all of it", 17408, 20000, {5}, false, 20000},
        {"head, nothing differs", 17408, 20000, {}, true, 0},
        {"head, one byte in a middle page", 17408, 20000, {5000}, true, 4096},
        {"head, bytes in the first and the last partial page", 17408, 20000, {0, 19999}, true,
         (20480 - 17408) + (17408 + 20000 - 36864)},
        // The region ends 512 bytes before the disk's end; its last page holds its last 3584 bytes.
        {"tail, off the page size", kDisk - 40000 - 512, 40000, {39999}, true, 3584},
        {"across known and unknown bytes: all that is unknown", kEdge - 8192, 16384, {}, true, 8192},
    };
    for (const Case &c : cases) {
        Disk d;
        std::vector<uint8_t> image(d.now.begin() + static_cast<long>(c.at), d.now.begin() + static_cast<long>(c.at + c.len));
        for (size_t b : c.changed)
            image[b] ^= 0xff;
        tarn_disk_edges e = d.edges();
        tarn_region_writes r;
        tarn_region_begin(&r, c.at, c.len, false);
        uint64_t failed_at = 0;
        ASSERT_EQ(tarnwick_write_changes(d.fd, image.data(), &r, 0, c.len, c.known ? &e : nullptr, &failed_at), 0) << c.what;
        EXPECT_EQ(r.bytes, c.written) << c.what;
        EXPECT_EQ(d.read(c.at, c.len), image) << c.what;
        // Nothing outside the region was touched.
        EXPECT_EQ(d.read(0, c.at), std::vector<uint8_t>(d.now.begin(), d.now.begin() + static_cast<long>(c.at))) << c.what;
        uint64_t differs = 1;
        EXPECT_EQ(tarnwick_verify_changes(d.fd, image.data(), &r, &differs, nullptr), 0) << c.what;
    }
}

TEST(DiskChanges, APageWrittenOnceIsWrittenAgainAndTheReadBackFindsWhatWasLost)
{
    Disk d;
    tarn_disk_edges e = d.edges();
    const uint64_t at = 8192 + 512;
    std::vector<uint8_t> image(d.now.begin() + static_cast<long>(at), d.now.begin() + static_cast<long>(at + 8192));
    tarn_region_writes r;
    tarn_region_begin(&r, at, image.size(), false);
    // A mark over the region's first bytes, then the image's own bytes there, equal to what the
    // edges still show: the second write must not be left out.
    std::vector<uint8_t> mark = image;
    mark[0] ^= 1;
    ASSERT_EQ(tarnwick_write_changes(d.fd, mark.data(), &r, 0, 512, &e, nullptr), 0);
    ASSERT_EQ(d.read(at, 1)[0], mark[0]);
    ASSERT_EQ(tarnwick_write_changes(d.fd, image.data(), &r, 0, 512, &e, nullptr), 0);
    EXPECT_EQ(d.read(at, 1)[0], image[0]);

    // A written page that the disk did not keep is found, at its first differing byte; a page that
    // was never written is not read back.
    uint8_t lost = static_cast<uint8_t>(image[100] ^ 0x10);
    ASSERT_EQ(pwrite(d.fd, &lost, 1, static_cast<off_t>(at + 100)), 1);
    uint64_t differs = 0;
    EXPECT_EQ(tarnwick_verify_changes(d.fd, image.data(), &r, &differs, nullptr), 1);
    EXPECT_EQ(differs, 100u);
    ASSERT_EQ(pwrite(d.fd, &image[100], 1, static_cast<off_t>(at + 100)), 1);
    uint8_t elsewhere = static_cast<uint8_t>(image[5000] ^ 0x10);
    ASSERT_EQ(pwrite(d.fd, &elsewhere, 1, static_cast<off_t>(at + 5000)), 1);
    EXPECT_EQ(tarnwick_verify_changes(d.fd, image.data(), &r, &differs, nullptr), 0);
    // Recorded as written (by a write of the caller's own), that page is read back too.
    EXPECT_FALSE(tarn_region_written_at(&r, at + 5000));
    tarn_region_wrote_at(&r, at + 5000);
    EXPECT_TRUE(tarn_region_written_at(&r, at + 5000));
    EXPECT_EQ(tarnwick_verify_changes(d.fd, image.data(), &r, &differs, nullptr), 1);
    EXPECT_EQ(differs, 5000u);
    EXPECT_FALSE(tarn_region_written_at(&r, at + image.size()));

    // A range outside the region is refused before anything is written.
    EXPECT_EQ(tarnwick_write_changes(d.fd, image.data(), &r, 8000, 500, &e, nullptr), -1);
}
