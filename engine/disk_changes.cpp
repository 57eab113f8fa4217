#include "disk_changes.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "disk_io.h"

namespace {

const size_t kPiece = 1048576;

// The bytes [lo, hi) of the disk as edges shows them, or null when it does not show them all.
const uint8_t *known_bytes(const tarn_disk_edges *e, uint64_t lo, uint64_t hi)
{
    if (!e || e->len == 0 || hi <= lo)
        return nullptr;
    if (e->head && hi <= e->len)
        return e->head + lo;
    if (e->tail && e->disk_size >= e->len && lo >= e->disk_size - e->len && hi <= e->disk_size)
        return e->tail + (lo - (e->disk_size - e->len));
    return nullptr;
}

uint64_t first_page_at(const tarn_region_writes *r)
{
    return r->at / TARN_DISK_PAGE * TARN_DISK_PAGE;
}

// The disk bytes [lo, hi) that page i of the region and the range [from, to) of the disk share.
void page_span(const tarn_region_writes *r, size_t i, uint64_t from, uint64_t to, uint64_t *lo, uint64_t *hi)
{
    uint64_t a = first_page_at(r) + static_cast<uint64_t>(i) * TARN_DISK_PAGE;
    uint64_t b = a + TARN_DISK_PAGE;
    *lo = a > from ? a : from;
    *hi = b < to ? b : to;
}

} // namespace

void tarn_region_begin(tarn_region_writes *r, uint64_t at, size_t len, bool every_page)
{
    r->at = at;
    r->len = len;
    r->bytes = 0;
    size_t pages = len ? static_cast<size_t>((at + len - 1) / TARN_DISK_PAGE - at / TARN_DISK_PAGE + 1) : 0;
    r->written.assign(pages, every_page ? 1 : 0);
}

namespace {

// The record's page index of disk byte at, or r->written.size() when it lies outside the region.
size_t page_index(const tarn_region_writes *r, uint64_t at)
{
    if (at < r->at || at - r->at >= r->len)
        return r->written.size();
    return static_cast<size_t>((at - first_page_at(r)) / TARN_DISK_PAGE);
}

} // namespace

bool tarn_region_written_at(const tarn_region_writes *r, uint64_t at)
{
    size_t i = page_index(r, at);
    return i < r->written.size() && r->written[i];
}

void tarn_region_wrote_at(tarn_region_writes *r, uint64_t at)
{
    size_t i = page_index(r, at);
    if (i < r->written.size())
        r->written[i] = 1;
}

int tarnwick_write_changes(int fd, const uint8_t *image, tarn_region_writes *r, size_t from, size_t n,
                           const tarn_disk_edges *edges, uint64_t *failed_at)
{
    if (from > r->len || n > r->len - from) {
        if (failed_at)
            *failed_at = from;
        errno = EINVAL;
        return -1;
    }
    if (n == 0)
        return 0;
    uint64_t lo_all = r->at + from;
    uint64_t hi_all = lo_all + n;
    size_t first = static_cast<size_t>((lo_all - first_page_at(r)) / TARN_DISK_PAGE);
    size_t last = static_cast<size_t>((hi_all - 1 - first_page_at(r)) / TARN_DISK_PAGE);
    size_t p = first;
    while (p <= last) {
        // A page this record wrote already no longer holds what edges shows: it is written again.
        auto needed = [&](size_t i) {
            uint64_t lo, hi;
            page_span(r, i, lo_all, hi_all, &lo, &hi);
            const uint8_t *known = r->written[i] ? nullptr : known_bytes(edges, lo, hi);
            return !known || memcmp(image + (lo - r->at), known, static_cast<size_t>(hi - lo)) != 0;
        };
        if (!needed(p)) {
            p++;
            continue;
        }
        size_t q = p + 1;
        while (q <= last && needed(q))
            q++;
        uint64_t lo, hi, unused;
        page_span(r, p, lo_all, hi_all, &lo, &unused);
        page_span(r, q - 1, lo_all, hi_all, &unused, &hi);
        size_t run = static_cast<size_t>(hi - lo);
        ssize_t got = tarn_pwrite_full(fd, image + (lo - r->at), run, lo);
        if (got != static_cast<ssize_t>(run)) {
            if (got >= 0)
                errno = 0;
            if (failed_at)
                *failed_at = lo - r->at + (got > 0 ? static_cast<uint64_t>(got) : 0);
            return -1;
        }
        for (size_t i = p; i < q; i++)
            r->written[i] = 1;
        r->bytes += run;
        p = q;
    }
    return 0;
}

int tarnwick_verify_changes(int fd, const uint8_t *image, const tarn_region_writes *r, uint64_t *differs_at,
                            void (*progress)(size_t done))
{
    uint8_t *piece = static_cast<uint8_t *>(malloc(kPiece));
    if (!piece) {
        if (differs_at)
            *differs_at = 0;
        return 1;
    }
    uint64_t end = r->at + r->len;
    int rc = 0;
    size_t p = 0;
    while (rc == 0 && p < r->written.size()) {
        if (!r->written[p]) {
            p++;
            continue;
        }
        size_t q = p + 1;
        while (q < r->written.size() && r->written[q])
            q++;
        uint64_t lo, hi, unused;
        page_span(r, p, r->at, end, &lo, &unused);
        page_span(r, q - 1, r->at, end, &unused, &hi);
        // Pieces end on whole MiB of the device: a run that starts off the page size reads each
        // page once.
        for (uint64_t pos = lo; pos < hi;) {
            uint64_t want = kPiece - pos % kPiece;
            if (want > hi - pos)
                want = hi - pos;
            long long got = tarnwick_read_uncached(fd, piece, static_cast<size_t>(want), pos);
            if (got != static_cast<long long>(want) ||
                memcmp(piece, image + (pos - r->at), static_cast<size_t>(want)) != 0) {
                uint64_t at = pos - r->at;
                if (got == static_cast<long long>(want)) {
                    while (piece[at - (pos - r->at)] == image[at])
                        at++;
                }
                if (differs_at)
                    *differs_at = at;
                rc = 1;
                break;
            }
            pos += want;
            if (progress)
                progress(static_cast<size_t>(pos - r->at));
        }
        p = q;
    }
    free(piece);
    return rc;
}
