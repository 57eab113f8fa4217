#pragma once
// The crash states of a recorded run. The fault library's record mode (TARN_FAULT_RECORD) logs
// every write of the device with its offset and bytes, and every flush; this header reads that
// record, cuts it into flush epochs and builds the disk states a power cut could leave, the way
// file-system crash testers do: for epoch k, all writes of the epochs before k (a flushed write is
// never lost), plus, in five kinds:
//   drop one     every write of epoch k but one;
//   subset       every other subset that is no prefix, for an epoch of up to 12 writes, else 200
//                seeded subsets;
//   page subset  a write of epoch k that kept any subset of its 4 KiB pages (page writeback keeps
//                any pages of a large write), over a seeded subset of the epoch's writes before it
//                (8 seeded states per write of two pages or more);
//   torn prefix  each write torn at every 4 KiB boundary of the disk inside it and at one
//                512-byte boundary, behind the writes before it;
//   prefix       every prefix of epoch k's writes.
// A write that changes nothing on the disk (changing_writes) gets no states of its own. A sample
// (sample_states) is drawn evenly over the epochs and, inside each, over the five kinds.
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
enum record_kind {
    REC_WRITE = 1,
    REC_FSYNC = 2,
    REC_FDATASYNC = 3,
    REC_BLKFLSBUF = 4,
    REC_CLOSE = 5,
    REC_REFUSED = 6 // a call that changes the device in a way the record cannot follow; data: its name
};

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
    std::vector<std::string> refused; // calls the fault library refused (mmap, fallocate, discard ...)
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
        } else if (h.kind == REC_REFUSED) {
            std::string name(h.len, '\0');
            if (h.len && fread(&name[0], 1, h.len, f) != h.len) {
                broken = true;
                break;
            }
            r.refused.push_back(name);
        }
    }
    if (!current.empty())
        r.epochs.push_back(current);
    r.ok = !broken && feof(f);
    fclose(f);
    return r;
}

// The kinds of crash states of an epoch, in the order a sample takes them.
enum state_kind { KIND_DROP_ONE, KIND_SUBSET, KIND_PAGE_SUBSET, KIND_TORN_PREFIX, KIND_PREFIX, KIND_COUNT };

// One crash state: epochs before `epoch` whole, then the chosen writes of `epoch`; a torn write is
// applied last, up to torn_len bytes or (torn_pages not empty) only the listed 4 KiB pages of the
// disk that it covers.
struct crash_state {
    size_t epoch = 0;
    state_kind kind = KIND_PREFIX;
    std::vector<size_t> applied; // indexes into the recording's writes, in recorded order
    long torn = -1;              // index of a torn write (applied last), or -1
    uint64_t torn_len = 0;
    std::vector<uint64_t> torn_pages; // page numbers (disk offset / 4096) kept of the torn write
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

// The 4 KiB pages of the disk that a write covers (wholly or in part).
inline std::vector<uint64_t> write_pages(const disk_write &w)
{
    std::vector<uint64_t> pages;
    if (w.data.empty())
        return pages;
    for (uint64_t p = w.offset / 4096; p * 4096 < w.offset + w.data.size(); p++)
        pages.push_back(p);
    return pages;
}

inline std::string mask_text(const std::vector<size_t> &kept, size_t n)
{
    std::string t(n, '-');
    for (size_t i : kept)
        t[i] = '+';
    return t;
}

// Which writes change the disk: a write whose bytes are those the disk already holds there (zeros
// over a fresh image, the same block written twice) gives the same disk whether it is kept, lost or
// torn, so it gets no "drop one", "page subset" or "torn prefix" states of its own. A write that
// overlaps an earlier one counts as a change. pristine is the disk before the run.
inline std::vector<bool> changing_writes(const recording &r, const std::string &pristine)
{
    std::vector<bool> changes(r.writes.size(), true);
    int fd = open(pristine.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return changes;
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    std::vector<uint8_t> buf;
    for (size_t i = 0; i < r.writes.size(); i++) {
        const disk_write &w = r.writes[i];
        uint64_t end = w.offset + w.data.size();
        bool overlaps = false;
        for (const auto &x : seen)
            overlaps = overlaps || (x.first < end && w.offset < x.second);
        seen.push_back({w.offset, end});
        if (overlaps || w.data.empty())
            continue;
        buf.resize(w.data.size());
        ssize_t got = pread(fd, buf.data(), buf.size(), static_cast<off_t>(w.offset));
        changes[i] = got != static_cast<ssize_t>(buf.size()) || buf != w.data;
    }
    close(fd);
    return changes;
}

// Every crash state of a recording (subsets of large epochs and page subsets seeded), and the
// end state; with changes (changing_writes), writes that change nothing give no states of their own.
inline std::vector<crash_state> all_states(const recording &r, unsigned seed, const std::vector<bool> &changes = {})
{
    auto changing = [&](size_t write) { return changes.empty() || changes[write]; };
    std::vector<crash_state> states;
    std::mt19937 gen(seed);
    for (size_t k = 0; k < r.epochs.size(); k++) {
        const std::vector<size_t> &e = r.epochs[k];
        size_t n = e.size();
        std::string ek = "epoch " + std::to_string(k + 1) + "/" + std::to_string(r.epochs.size());
        auto add = [&](state_kind kind, std::vector<size_t> applied, const std::string &label) {
            crash_state s;
            s.epoch = k;
            s.kind = kind;
            s.applied = std::move(applied);
            s.label = ek + " " + label;
            states.push_back(std::move(s));
        };
        for (size_t p = 0; p < n; p++)
            add(KIND_PREFIX, std::vector<size_t>(e.begin(), e.begin() + static_cast<long>(p)),
                "prefix " + std::to_string(p) + "/" + std::to_string(n));
        // Every write but one (for one write that is the prefix 0, above).
        if (n >= 2)
            for (size_t drop = 0; drop + 1 < n; drop++) { // dropping the last one is a prefix
                if (!changing(e[drop]))
                    continue;
                std::vector<size_t> a;
                for (size_t i = 0; i < n; i++)
                    if (i != drop)
                        a.push_back(e[i]);
                add(KIND_DROP_ONE, a, "every write but write " + std::to_string(drop + 1) + " of " + std::to_string(n));
            }
        // Other subsets that are no prefix and drop more than one write.
        auto subset_of = [&](uint64_t mask) {
            std::vector<size_t> a;
            for (size_t i = 0; i < n; i++)
                if (mask >> i & 1)
                    a.push_back(e[i]);
            return a;
        };
        if (n <= 12) {
            for (uint64_t mask = 0; mask < (1ULL << n); mask++) {
                bool prefix = (mask & (mask + 1)) == 0; // bits 0..p-1 set
                bool drop_one = static_cast<size_t>(__builtin_popcountll(mask)) + 1 == n;
                if (!prefix && !drop_one)
                    add(KIND_SUBSET, subset_of(mask), "subset " + std::to_string(mask));
            }
        } else {
            for (int i = 0; i < 200; i++) {
                std::vector<size_t> a, kept;
                for (size_t j = 0; j < n; j++)
                    if (gen() & 1) {
                        a.push_back(e[j]);
                        kept.push_back(j);
                    }
                add(KIND_SUBSET, a, "seeded subset " + std::to_string(i) + " " + mask_text(kept, n));
            }
        }
        for (size_t i = 0; i < n; i++) {
            const disk_write &w = r.writes[e[i]];
            if (!changing(e[i]))
                continue;
            for (uint64_t cut : tear_points(w)) {
                crash_state s;
                s.epoch = k;
                s.kind = KIND_TORN_PREFIX;
                s.applied.assign(e.begin(), e.begin() + static_cast<long>(i));
                s.torn = static_cast<long>(e[i]);
                s.torn_len = cut;
                s.label = ek + " write " + std::to_string(i + 1) + " torn at " + std::to_string(cut) + " of " +
                          std::to_string(w.data.size());
                states.push_back(s);
            }
            // Any subset of the write's pages over a subset of the writes before it.
            std::vector<uint64_t> pages = write_pages(w);
            if (pages.size() < 2)
                continue;
            for (int j = 0; j < 8; j++) {
                crash_state s;
                s.epoch = k;
                s.kind = KIND_PAGE_SUBSET;
                std::vector<size_t> kept;
                for (size_t b = 0; b < i; b++)
                    if (gen() & 1) {
                        s.applied.push_back(e[b]);
                        kept.push_back(b);
                    }
                for (int tries = 0; tries < 8 && (s.torn_pages.empty() || s.torn_pages.size() == pages.size()); tries++) {
                    s.torn_pages.clear();
                    for (uint64_t p : pages)
                        if (gen() & 1)
                            s.torn_pages.push_back(p);
                }
                if (s.torn_pages.empty())
                    s.torn_pages.push_back(pages.front());
                if (s.torn_pages.size() == pages.size())
                    s.torn_pages.pop_back();
                s.torn = static_cast<long>(e[i]);
                s.label = ek + " write " + std::to_string(i + 1) + " kept " + std::to_string(s.torn_pages.size()) +
                          " of its " + std::to_string(pages.size()) + " pages over writes " + mask_text(kept, i) +
                          " before it (page subset " + std::to_string(j) + ")";
                states.push_back(std::move(s));
            }
        }
    }
    crash_state end;
    end.epoch = r.epochs.size();
    end.label = "end (every write on the medium)";
    states.push_back(end);
    return states;
}

// A seeded sample of at most count states, the end state always in it. The rest is shared evenly
// among the epochs (an epoch with fewer states than its share gives the rest to the others; with
// fewer states to judge than epochs, that many epochs are drawn), and inside an epoch evenly among
// the kinds of states in the order of state_kind, each kind's states drawn at random. So a short
// epoch (a table write) is judged as often as a long one, every epoch is judged once the count
// allows, and a different seed judges other epochs and other states.
inline std::vector<crash_state> sample_states(const std::vector<crash_state> &all, size_t count, unsigned seed)
{
    if (all.size() <= count)
        return all;
    std::mt19937 gen(seed);
    std::vector<std::vector<std::vector<size_t>>> by_epoch; // [epoch][kind] -> indexes
    for (size_t i = 0; i + 1 < all.size(); i++) {
        if (all[i].epoch >= by_epoch.size())
            by_epoch.resize(all[i].epoch + 1, std::vector<std::vector<size_t>>(KIND_COUNT));
        by_epoch[all[i].epoch][all[i].kind].push_back(i);
    }
    for (auto &e : by_epoch)
        for (auto &kind : e)
            std::shuffle(kind.begin(), kind.end(), gen);
    size_t epochs = by_epoch.size();
    std::vector<size_t> size(epochs, 0), quota(epochs, 0);
    for (size_t k = 0; k < epochs; k++)
        for (const auto &kind : by_epoch[k])
            size[k] += kind.size();
    size_t budget = count > 0 ? count - 1 : 0;
    // Epochs in a seeded order: the remainder of an even share, and the epochs judged when there
    // are fewer states than epochs, fall on random ones.
    std::vector<size_t> order(epochs);
    for (size_t k = 0; k < epochs; k++)
        order[k] = k;
    std::shuffle(order.begin(), order.end(), gen);
    while (budget > 0) {
        size_t open = 0;
        for (size_t k = 0; k < epochs; k++)
            open += quota[k] < size[k];
        if (open == 0)
            break;
        size_t share = std::max<size_t>(1, budget / open);
        for (size_t k : order) {
            if (budget == 0)
                break;
            size_t add = std::min({share, size[k] - quota[k], budget});
            quota[k] += add;
            budget -= add;
        }
    }
    std::vector<crash_state> out;
    out.push_back(all.back());
    for (size_t k = 0; k < epochs; k++) {
        std::vector<size_t> taken(KIND_COUNT, 0);
        for (size_t got = 0; got < quota[k];) {
            for (int kind = 0; kind < KIND_COUNT && got < quota[k]; kind++) {
                if (taken[kind] < by_epoch[k][kind].size()) {
                    out.push_back(all[by_epoch[k][kind][taken[kind]++]]);
                    got++;
                }
            }
        }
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
    if (s.torn >= 0 && s.torn_pages.empty()) {
        const disk_write &w = r.writes[static_cast<size_t>(s.torn)];
        ok = ok && pwrite_all(fd, w.data.data(), s.torn_len, w.offset);
    } else if (s.torn >= 0) {
        const disk_write &w = r.writes[static_cast<size_t>(s.torn)];
        uint64_t end = w.offset + w.data.size();
        for (uint64_t p : s.torn_pages) {
            uint64_t from = std::max(w.offset, p * 4096), to = std::min(end, p * 4096 + 4096);
            if (from < to)
                ok = ok && pwrite_all(fd, w.data.data() + (from - w.offset), to - from, from);
        }
    }
    return close(fd) == 0 && ok;
}

} // namespace tarn_crash
