#pragma once
// The crash states of a recorded run. The fault library's record mode (TARN_FAULT_RECORD) logs
// every write of the device with its offset and bytes, and every flush; this header reads that
// record, cuts it into flush epochs and builds the disk states a power cut could leave, the way
// file-system crash testers do: for epoch k, all writes of the epochs before k (a flushed write is
// never lost), plus (a) every prefix of epoch k's writes, (b) every subset of them for an epoch of
// up to 12 writes, else 200 seeded subsets, (c) each write of epoch k torn at every 4 KiB boundary
// of the disk inside it and at one 512-byte boundary, behind the writes before it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace tarn_crash {

// Kinds of a record, as fault_inject.c writes them.
enum record_kind { REC_WRITE = 1, REC_FSYNC = 2, REC_FDATASYNC = 3, REC_BLKFLSBUF = 4, REC_CLOSE = 5 };

#pragma pack(push, 1)
struct record_head {
    char tag[4]; // "TWR1"
    uint32_t kind;
    uint64_t offset;
    uint64_t len;
    uint32_t direct;
    int32_t pid;
};
#pragma pack(pop)
static_assert(sizeof(record_head) == 32, "record header is 32 bytes");

struct disk_write {
    uint64_t offset;
    std::vector<uint8_t> data;
    bool direct;
    int pid;
};

struct recording {
    std::vector<disk_write> writes;
    std::vector<std::vector<size_t>> epochs; // write indexes between two flushes (the last may be unflushed)
    size_t flushes = 0, closes = 0, flsbufs = 0, direct_writes = 0;
    bool ok = false; // the record file was read to its end without a broken record
};

// Reads a record file. Only fsync and fdatasync end an epoch: they are what makes a block device
// write its cache to the medium. A close or BLKFLSBUF writes the page cache back but orders
// nothing on the medium, so they count as no barrier (which gives more crash states, never fewer).
inline recording read_recording(const std::string &path)
{
    recording r;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return r;
    std::vector<size_t> current;
    record_head h;
    bool broken = false;
    while (fread(&h, sizeof(h), 1, f) == 1) {
        if (memcmp(h.tag, "TWR1", 4) != 0 || h.len > (1ULL << 32)) {
            broken = true;
            break;
        }
        if (h.kind == REC_WRITE) {
            disk_write w{h.offset, std::vector<uint8_t>(h.len), h.direct != 0, h.pid};
            if (h.len && fread(w.data.data(), 1, h.len, f) != h.len) {
                broken = true;
                break;
            }
            r.direct_writes += w.direct;
            current.push_back(r.writes.size());
            r.writes.push_back(std::move(w));
        } else if (h.kind == REC_FSYNC || h.kind == REC_FDATASYNC) {
            r.flushes++;
            if (!current.empty())
                r.epochs.push_back(current);
            current.clear();
        } else if (h.kind == REC_CLOSE) {
            r.closes++;
        } else if (h.kind == REC_BLKFLSBUF) {
            r.flsbufs++;
        }
    }
    if (!current.empty())
        r.epochs.push_back(current);
    r.ok = !broken && feof(f);
    fclose(f);
    return r;
}

// One crash state: epochs before `epoch` whole, then the chosen writes of `epoch`; a torn write
// is applied only up to torn_len bytes.
struct crash_state {
    size_t epoch = 0;
    std::vector<size_t> applied; // indexes into the recording's writes, in recorded order
    long torn = -1;              // index of a torn write (applied last), or -1
    uint64_t torn_len = 0;
    std::string label;
};

// Cut points of a write: every 4 KiB boundary of the disk strictly inside it, and one 512-byte
// boundary that is no 4 KiB boundary (the first).
inline std::vector<uint64_t> tear_points(const disk_write &w)
{
    std::vector<uint64_t> cuts;
    uint64_t end = w.offset + w.data.size();
    for (uint64_t at = (w.offset / 4096 + 1) * 4096; at < end; at += 4096)
        cuts.push_back(at - w.offset);
    for (uint64_t at = (w.offset / 512 + 1) * 512; at < end; at += 512)
        if (at % 4096 != 0) {
            cuts.push_back(at - w.offset);
            break;
        }
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

// Every crash state of a recording (subsets of large epochs seeded), and the end state.
inline std::vector<crash_state> all_states(const recording &r, unsigned seed)
{
    std::vector<crash_state> states;
    std::mt19937 gen(seed);
    for (size_t k = 0; k < r.epochs.size(); k++) {
        const std::vector<size_t> &e = r.epochs[k];
        size_t n = e.size();
        std::string ek = "epoch " + std::to_string(k + 1) + "/" + std::to_string(r.epochs.size());
        for (size_t p = 0; p < n; p++) {
            crash_state s;
            s.epoch = k;
            s.applied.assign(e.begin(), e.begin() + static_cast<long>(p));
            s.label = ek + " prefix " + std::to_string(p) + "/" + std::to_string(n);
            states.push_back(s);
        }
        // Subsets that are no prefix (prefixes are above).
        auto add_subset = [&](uint64_t mask, const std::string &label) {
            crash_state s;
            s.epoch = k;
            for (size_t i = 0; i < n; i++)
                if (mask >> i & 1)
                    s.applied.push_back(e[i]);
            s.label = label;
            states.push_back(s);
        };
        if (n <= 12) {
            for (uint64_t mask = 0; mask < (1ULL << n); mask++) {
                bool prefix = (mask & (mask + 1)) == 0; // bits 0..p-1 set
                if (!prefix)
                    add_subset(mask, ek + " subset " + std::to_string(mask));
            }
        } else {
            for (int i = 0; i < 200; i++) {
                crash_state s;
                s.epoch = k;
                for (size_t j = 0; j < n; j++)
                    if (gen() & 1)
                        s.applied.push_back(e[j]);
                s.label = ek + " seeded subset " + std::to_string(i);
                states.push_back(s);
            }
        }
        for (size_t i = 0; i < n; i++) {
            const disk_write &w = r.writes[e[i]];
            for (uint64_t cut : tear_points(w)) {
                crash_state s;
                s.epoch = k;
                s.applied.assign(e.begin(), e.begin() + static_cast<long>(i));
                s.torn = static_cast<long>(e[i]);
                s.torn_len = cut;
                s.label = ek + " write " + std::to_string(i + 1) + " torn at " + std::to_string(cut) + " of " +
                          std::to_string(w.data.size());
                states.push_back(s);
            }
        }
    }
    crash_state end;
    end.epoch = r.epochs.size();
    end.label = "end (every write on the medium)";
    states.push_back(end);
    return states;
}

// A seeded sample of at most count states, drawn from the epochs in turn so that the short epochs
// (a table write is one) are judged as often as the long ones; the end state is always in it.
inline std::vector<crash_state> sample_states(const std::vector<crash_state> &all, size_t count, unsigned seed)
{
    if (all.size() <= count)
        return all;
    std::mt19937 gen(seed);
    std::vector<std::vector<size_t>> by_epoch;
    for (size_t i = 0; i + 1 < all.size(); i++) {
        if (all[i].epoch >= by_epoch.size())
            by_epoch.resize(all[i].epoch + 1);
        by_epoch[all[i].epoch].push_back(i);
    }
    for (std::vector<size_t> &e : by_epoch)
        std::shuffle(e.begin(), e.end(), gen);
    std::vector<crash_state> out;
    out.push_back(all.back());
    for (size_t round = 0; out.size() < count; round++) {
        bool any = false;
        for (const std::vector<size_t> &e : by_epoch) {
            if (round < e.size() && out.size() < count) {
                out.push_back(all[e[round]]);
                any = true;
            }
        }
        if (!any)
            break;
    }
    return out;
}

inline bool pwrite_all(int fd, const uint8_t *p, size_t len, uint64_t off)
{
    while (len > 0) {
        ssize_t n = pwrite(fd, p, len, static_cast<off_t>(off));
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
        off += static_cast<uint64_t>(n);
    }
    return true;
}

// Applies a state's writes to an image file that holds the disk as it was before the run.
inline bool apply_state(const recording &r, const crash_state &s, const std::string &image)
{
    int fd = open(image.c_str(), O_WRONLY);
    if (fd < 0)
        return false;
    bool ok = true;
    for (size_t k = 0; k < s.epoch && k < r.epochs.size() && ok; k++)
        for (size_t i : r.epochs[k])
            ok = ok && pwrite_all(fd, r.writes[i].data.data(), r.writes[i].data.size(), r.writes[i].offset);
    for (size_t i : s.applied)
        ok = ok && pwrite_all(fd, r.writes[i].data.data(), r.writes[i].data.size(), r.writes[i].offset);
    if (s.torn >= 0) {
        const disk_write &w = r.writes[static_cast<size_t>(s.torn)];
        ok = ok && pwrite_all(fd, w.data.data(), s.torn_len, w.offset);
    }
    return close(fd) == 0 && ok;
}

} // namespace tarn_crash
