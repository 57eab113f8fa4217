#pragma once
// Writing only what changes. A job that knows what part of the disk holds (its first and last MiB,
// read past the page cache by the request's last identity proof on the job's own descriptor,
// moments before the job began) leaves each 4 KiB page there that already holds the new bytes as
// it is, and reads back only what it wrote: those bytes are read once, not three times.
#include <cstddef>
#include <cstdint>
#include <vector>

const size_t TARN_DISK_PAGE = 4096;

// What the job knows the disk holds; a null pointer: nothing.
struct tarn_disk_edges {
    const uint8_t *head = nullptr; // the disk's first len bytes
    const uint8_t *tail = nullptr; // its last len bytes
    uint64_t disk_size = 0;
    size_t len = 0;
};

// One region of the disk (len bytes at byte at) and which of its pages were written: page i is
// the disk's page at (at / TARN_DISK_PAGE + i) * TARN_DISK_PAGE.
struct tarn_region_writes {
    uint64_t at = 0;
    size_t len = 0;
    std::vector<uint8_t> written; // 1: the page's bytes of the region were written
    size_t bytes = 0;             // bytes written so far
};

// An empty record of the region; every_page: as if all of it were written (a whole read-back).
void tarn_region_begin(tarn_region_writes *r, uint64_t at, size_t len, bool every_page);
// Whether the page holding disk byte `at` (inside the region) was written; a write made outside
// tarnwick_write_changes is recorded with tarn_region_wrote_at.
bool tarn_region_written_at(const tarn_region_writes *r, uint64_t at);
void tarn_region_wrote_at(tarn_region_writes *r, uint64_t at);
// Writes bytes [from, from + n) of the region from image (the region's new contents, r->len bytes)
// in as few writes as the runs of pages it needs, leaving out each page whose bytes in that range
// edges shows on the disk already (edges null: none); records them in r. Edges must show the disk
// as it was before the job wrote there; a page r records as written is written again whatever
// edges shows. 0, or -1 with the region byte in *failed_at (may be null) when a write failed
// (errno set) or fell short (errno 0).
int tarnwick_write_changes(int fd, const uint8_t *image, tarn_region_writes *r, size_t from, size_t n,
                           const tarn_disk_edges *edges, uint64_t *failed_at);
// Reads the pages r records as written back past the page cache, in pieces that end on whole MiB
// of the device, and compares them with image. 0 when equal; otherwise 1 with the region byte
// where they first differ (or the read failed) in *differs_at (may be null). progress, when not
// null, is called with the bytes of the region read back so far.
int tarnwick_verify_changes(int fd, const uint8_t *image, const tarn_region_writes *r, uint64_t *differs_at,
                            void (*progress)(size_t done));
