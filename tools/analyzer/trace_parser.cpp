#include "trace_parser.h"

#include "report.h"
#include "simple_trace.h"

#include <cerrno>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <sys/mman.h>
#include <sys/types.h>

namespace {

const uint32_t TRACE_MAX_MAPPED_NAME = 4096;
// Argument blocks up to this size are read in one piece; larger ones grow with the data actually
// present, so a record length near 4 GiB in a short file allocates no more than the file holds.
const size_t TRACE_ARGS_DIRECT_READ = 1u << 20;

const char *const disk_read_names[] = {
    "ide_sector_read", "cd_read_sector", "cd_read_sector_sync", "blk_co_preadv",
    "virtio_blk_handle_read",
};
const char *const disk_write_names[] = {
    "blk_co_pwritev", "virtio_blk_handle_write", "ide_sector_write",
};

uint64_t le_u64(const unsigned char *p)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return v;
#else
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
#endif
}

uint32_t le_u32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Bytes of the trace file taken from the stream in large reads: most records are a few dozen
// bytes, and a library call per field would cost more than the rest of the reading.
const size_t TRACE_INPUT_BYTES = size_t(256) << 10;

bool input_fill(trace_input *in)
{
    if (in->pos > 0) {
        memmove(in->buf, in->buf + in->pos, in->len - in->pos);
        in->len -= in->pos;
        in->pos = 0;
    }
    size_t got = fread(in->buf + in->len, 1, TRACE_INPUT_BYTES - in->len, in->file);
    in->len += got;
    return got > 0;
}

bool read_exact(trace_input *in, void *buf, size_t len)
{
    unsigned char *out = static_cast<unsigned char *>(buf);
    while (in->len - in->pos < len) {
        size_t have = in->len - in->pos;
        if (len - have >= TRACE_INPUT_BYTES) {
            // A large argument block goes straight to its place.
            memcpy(out, in->buf + in->pos, have);
            in->pos = in->len = 0;
            return fread(out + have, 1, len - have, in->file) == len - have;
        }
        if (!input_fill(in)) {
            // A short read takes what there was, as a short read of the stream itself does: the
            // bytes of a cut record are never read again as the start of another.
            in->pos = in->len;
            return false;
        }
    }
    memcpy(out, in->buf + in->pos, len);
    in->pos += len;
    return true;
}

// Moves forward by len bytes. Streams that cannot seek (pipes) are read and discarded instead;
// false when the stream ended or failed on the way.
bool skip_forward(trace_input *in, uint64_t len)
{
    size_t have = in->len - in->pos;
    if (len <= have) {
        in->pos += static_cast<size_t>(len);
        return true;
    }
    len -= have;
    in->pos = in->len = 0;
    // The stream stands right behind the bytes taken into the buffer.
    if (len <= static_cast<uint64_t>(INT64_MAX) && fseeko(in->file, static_cast<off_t>(len), SEEK_CUR) == 0)
        return true;
    while (len > 0) {
        if (!input_fill(in))
            return false;
        size_t step = in->len < len ? in->len : static_cast<size_t>(len);
        in->pos = step;
        len -= step;
    }
    return true;
}

enum read_result { READ_MORE, READ_END, READ_FAILED };

// The rest of one mapping record; returns the ID whose name slot it changed, or -1.
int read_mapping(trace_input *in, trace_summary *summary)
{
    unsigned char raw[12];
    if (!read_exact(in, raw, sizeof(raw)))
        return -1;
    uint64_t id = le_u64(raw);
    uint32_t len = le_u32(raw + 8);
    if (len == 0)
        return -1;
    if (len > TRACE_MAX_MAPPED_NAME) {
        skip_forward(in, len);
        return -1;
    }
    char name[TRACE_NAME_SIZE];
    size_t keep = len < TRACE_NAME_SIZE - 1 ? len : TRACE_NAME_SIZE - 1;
    if (!read_exact(in, name, keep))
        return -1;
    name[keep] = '\0';
    int changed = -1;
    if (id < TRACE_ID_SLOTS) {
        memcpy(summary->names[id], name, keep + 1);
        changed = static_cast<int>(id);
    }
    if (len > keep)
        skip_forward(in, len - keep);
    return changed;
}

// A short read at the end of the file ends the reading; one caused by a read error fails it.
read_result short_read(trace_input *in)
{
    return ferror(in->file) ? READ_FAILED : READ_END;
}

// Argument bytes share pieces of 4 MiB, on huge-page bounds, which spares the kernel most of the
// page faults of filling them; larger argument blocks get a piece of their own.
const size_t HUGE_PAGE_BYTES = size_t(2) << 20;
const size_t TRACE_ARG_PIECE_BYTES = size_t(1) << TRACE_ARG_PIECE_SHIFT;

// Memory on huge-page bounds for large pieces; null when memory runs out.
void *take_pages(size_t total)
{
    void *mem = nullptr;
    if (total >= HUGE_PAGE_BYTES) {
        if (posix_memalign(&mem, HUGE_PAGE_BYTES, total) != 0)
            return nullptr;
        madvise(mem, total & ~(HUGE_PAGE_BYTES - 1), MADV_HUGEPAGE);   // only a hint
        return mem;
    }
    return malloc(total);
}

uint32_t arg_ref_of(size_t piece, size_t offset)
{
    return static_cast<uint32_t>(piece << TRACE_ARG_OFFSET_BITS | offset >> 3);
}

// Room for len argument bytes (8-byte aligned) in the arena, and its reference in *ref; null when
// memory runs out.
unsigned char *take_storage(trace_store *st, size_t len, uint32_t *ref)
{
    size_t rounded = (len + 7) & ~size_t(7);
    if (st->shared_used != 0 && TRACE_ARG_PIECE_BYTES - st->shared_used >= rounded) {
        unsigned char *p = st->pieces[st->shared_piece] + st->shared_used;
        *ref = arg_ref_of(st->shared_piece, st->shared_used);
        st->shared_used += rounded;
        return p;
    }
    if (st->piece_count == TRACE_ARG_PIECES)
        return nullptr;
    bool own = rounded > TRACE_ARG_PIECE_BYTES / 4;
    unsigned char *piece = static_cast<unsigned char *>(take_pages(own ? rounded : TRACE_ARG_PIECE_BYTES));
    if (!piece)
        return nullptr;
    size_t index = st->piece_count++;
    st->pieces[index] = piece;
    if (!own) {
        st->shared_piece = index;
        st->shared_used = rounded;
    }
    *ref = arg_ref_of(index, 0);
    return piece;
}

const unsigned char *stored_args(const trace_store *st, const trace_record *rec, uint32_t arg_len)
{
    if (arg_len == 0)
        return nullptr;
    if (arg_len <= TRACE_ARG_INLINE)
        return reinterpret_cast<const unsigned char *>(&rec->arg_ref);
    return st->pieces[rec->arg_ref >> TRACE_ARG_OFFSET_BITS] +
           (size_t(rec->arg_ref & ((uint32_t(1) << TRACE_ARG_OFFSET_BITS) - 1)) << 3);
}

// The record of the index-th stored event, its block allocated when it is the block's first.
trace_record *take_record(trace_store *st, size_t index)
{
    trace_record *&block = st->records[index / TRACE_RECORDS_PER_BLOCK];
    if (!block) {
        static_assert(sizeof(trace_record) * TRACE_RECORDS_PER_BLOCK <= HUGE_PAGE_BYTES, "a block fills one huge page");
        block = static_cast<trace_record *>(take_pages(HUGE_PAGE_BYTES));
        if (!block)
            return nullptr;
    }
    return block + index % TRACE_RECORDS_PER_BLOCK;
}

uint64_t symbol_key_hash(uint64_t id, uint32_t version, uint32_t pid, uint32_t arg_len)
{
    uint64_t h = id * 0x9E3779B97F4A7C15ull;
    h ^= (uint64_t(version) << 32 | pid) * 0xC2B2AE3D27D4EB4Full;
    h ^= uint64_t(arg_len) * 0x165667B19E3779F9ull;
    return h ^ (h >> 29);
}

bool symbol_hash_grow(trace_store *st)
{
    size_t room = st->hash_room ? st->hash_room * 2 : 256;
    uint32_t *table = static_cast<uint32_t *>(calloc(room, sizeof(uint32_t)));
    if (!table)
        return false;
    for (size_t i = 0; i < st->symbol_count; i++) {
        const trace_symbol &sym = st->symbols[i];
        size_t at = symbol_key_hash(sym.event_id, sym.name_version, sym.pid, sym.arg_len) & (room - 1);
        while (table[at] != 0)
            at = (at + 1) & (room - 1);
        table[at] = static_cast<uint32_t>(i + 1);
    }
    free(st->symbol_hash);
    st->symbol_hash = table;
    st->hash_room = room;
    return true;
}

// Index of the symbol of this ID, name, process ID and argument length, made when it is new; -1
// when memory runs out or the table is full.
long find_symbol(trace_store *st, uint64_t id, uint32_t version, const char *name, uint32_t pid, uint32_t arg_len)
{
    if ((st->symbol_count + 1) * 2 > st->hash_room && !symbol_hash_grow(st))
        return -1;
    size_t mask = st->hash_room - 1;
    size_t at = symbol_key_hash(id, version, pid, arg_len) & mask;
    for (; st->symbol_hash[at] != 0; at = (at + 1) & mask) {
        const trace_symbol &sym = st->symbols[st->symbol_hash[at] - 1];
        if (sym.event_id == id && sym.name_version == version && sym.pid == pid && sym.arg_len == arg_len)
            return static_cast<long>(st->symbol_hash[at] - 1);
    }
    if (st->symbol_count == st->symbol_room) {
        size_t room = st->symbol_room ? st->symbol_room * 2 : 64;
        if (room > UINT32_MAX)
            return -1;
        trace_symbol *grown = static_cast<trace_symbol *>(realloc(st->symbols, room * sizeof(trace_symbol)));
        if (!grown)
            return -1;
        st->symbols = grown;
        st->symbol_room = room;
    }
    trace_symbol *sym = &st->symbols[st->symbol_count];
    sym->event_id = id;
    sym->pid = pid;
    sym->arg_len = arg_len;
    sym->name_version = version;
    memcpy(sym->name, name, TRACE_NAME_SIZE);
    st->symbol_hash[at] = static_cast<uint32_t>(st->symbol_count + 1);
    return static_cast<long>(st->symbol_count++);
}

// Reads the argument bytes of one event into the arena, or into the record itself when they are
// few (READ_MORE). Blocks up to TRACE_ARGS_DIRECT_READ bytes are read in one piece; larger ones
// are first read into a buffer that grows with the data actually present, so a record length
// near 4 GiB in a short file allocates no more than the file holds.
read_result read_args(trace_input *in, trace_summary *s, uint32_t len, uint32_t *ref)
{
    if (len <= TRACE_ARG_INLINE) {
        *ref = 0;
        return read_exact(in, ref, len) ? READ_MORE : short_read(in);
    }
    if (len <= TRACE_ARGS_DIRECT_READ) {
        unsigned char *buf = take_storage(&s->store, len, ref);
        if (!buf) {
            errno = ENOMEM;
            return READ_FAILED;
        }
        // A short read leaves the taken room unused: the reading ends there anyway.
        if (!read_exact(in, buf, len))
            return short_read(in);
        return READ_MORE;
    }
    size_t cap = TRACE_ARGS_DIRECT_READ;
    size_t have = 0;
    unsigned char *buf = static_cast<unsigned char *>(malloc(cap));
    read_result r = READ_FAILED;
    while (buf) {
        size_t want = (len < cap ? len : cap) - have;
        if (!read_exact(in, buf + have, want)) {
            r = short_read(in);
            break;
        }
        have += want;
        if (have == len) {
            unsigned char *kept = take_storage(&s->store, len, ref);
            if (kept) {
                memcpy(kept, buf, len);
                r = READ_MORE;
            }
            break;
        }
        size_t next = cap * 2 < len ? cap * 2 : len;
        unsigned char *grown = static_cast<unsigned char *>(realloc(buf, next));
        if (!grown)
            break;
        buf = grown;
        cap = next;
    }
    free(buf);
    if (r == READ_FAILED && !ferror(in->file))
        errno = ENOMEM;
    return r;
}

bool name_in(const char *name, const char *const *list, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (strcmp(name, list[i]) == 0)
            return true;
    return false;
}

enum { KIND_DISK_READ = 1, KIND_DISK_WRITE = 2, KIND_SERIAL_WRITE = 4, KIND_KNOWN = 8 };

unsigned kind_of_name(const char *name)
{
    unsigned kind = KIND_KNOWN;
    if (name_in(name, disk_read_names, sizeof(disk_read_names) / sizeof(disk_read_names[0])))
        kind |= KIND_DISK_READ;
    else if (name_in(name, disk_write_names, sizeof(disk_write_names) / sizeof(disk_write_names[0])))
        kind |= KIND_DISK_WRITE;
    if (strcmp(name, "serial_write") == 0)
        kind |= KIND_SERIAL_WRITE;
    return kind;
}

// The kind of an event follows from its name, and the name from its ID's slot as it stands when
// the event is read; the kind is worked out once per slot and again after a mapping record
// changed that slot. Names of the "event_%lu" pattern are of no kind.
struct slot_kinds {
    uint8_t kind[TRACE_ID_SLOTS];   // 0 until worked out
};

void count_kind(trace_summary *s, slot_kinds *kinds, uint64_t id)
{
    if (id >= TRACE_ID_SLOTS || s->names[id][0] == '\0')
        return;
    if (kinds->kind[id] == 0)
        kinds->kind[id] = static_cast<uint8_t>(kind_of_name(s->names[id]));
    unsigned kind = kinds->kind[id];
    if (kind & KIND_DISK_READ)
        s->disk_reads++;
    if (kind & KIND_DISK_WRITE)
        s->disk_writes++;
    if (kind & KIND_SERIAL_WRITE)
        s->serial_writes++;
}

// Event ID, time stamp, record length and process ID of one event record.
struct event_head {
    uint64_t id;
    uint64_t timestamp;
    uint32_t length;
    uint32_t pid;
};

bool read_event_head(trace_input *in, event_head *h)
{
    unsigned char raw[SIMPLE_TRACE_EVENT_FIXED_BYTES];
    if (!read_exact(in, raw, sizeof(raw)))
        return false;
    h->id = le_u64(raw);
    h->timestamp = le_u64(raw + 8);
    h->length = le_u32(raw + 16);
    h->pid = le_u32(raw + 20);
    return true;
}

// The type word and event head of the next record in one step, when the read-ahead buffer holds
// them and the record is an event (any type but a mapping when counting, type 1 when storing).
// False, with nothing taken, otherwise.
bool take_event_start(trace_input *in, bool counting, event_head *h)
{
    if (in->len - in->pos < 8 + SIMPLE_TRACE_EVENT_FIXED_BYTES)
        return false;
    const unsigned char *p = in->buf + in->pos;
    uint64_t type = le_u64(p);
    if (counting ? type == SIMPLE_TRACE_RECORD_MAPPING : type != SIMPLE_TRACE_RECORD_EVENT)
        return false;
    h->id = le_u64(p + 8);
    h->timestamp = le_u64(p + 16);
    h->length = le_u32(p + 24);
    h->pid = le_u32(p + 28);
    in->pos += 8 + SIMPLE_TRACE_EVENT_FIXED_BYTES;
    return true;
}

void count_event(trace_summary *s, const event_head &h)
{
    s->total_events++;
    if (h.id < TRACE_ID_SLOTS)
        s->counts[h.id]++;
}

// The symbol last used for each slot and for IDs of 256 or more, so that most events find theirs
// in one comparison; a mapping record moves its slot to a new name version.
struct symbol_cache {
    long slot[TRACE_ID_SLOTS];         // -1 until used
    uint32_t version[TRACE_ID_SLOTS];  // name version of each slot
    long big;                          // -1 until used
};

bool symbol_fits(const trace_store *st, long symbol, uint64_t id, uint32_t pid, uint32_t arg_len)
{
    if (symbol < 0)
        return false;
    const trace_symbol &sym = st->symbols[symbol];
    return sym.event_id == id && sym.pid == pid && sym.arg_len == arg_len;
}

long symbol_of(trace_summary *s, symbol_cache *cache, uint64_t id, uint32_t pid, uint32_t arg_len)
{
    trace_store *st = &s->store;
    long &last = id < TRACE_ID_SLOTS ? cache->slot[id] : cache->big;
    if (symbol_fits(st, last, id, pid, arg_len))
        return last;
    static const char no_name[TRACE_NAME_SIZE] = "";
    if (id < TRACE_ID_SLOTS)
        last = find_symbol(st, id, cache->version[id], s->names[id], pid, arg_len);
    else
        last = find_symbol(st, id, 0, no_name, pid, arg_len);
    return last;
}

// Stores the event records that lie wholly in the read-ahead buffer, in one tight loop, as long
// as nothing new has to be made for them (a record block, a symbol, a kind, an arena piece); the
// record that needs more, and any other record type, is left to the caller's reading.
void store_buffered(trace_input *in, trace_summary *s, const slot_kinds *kinds, const symbol_cache *symbols)
{
    trace_store *st = &s->store;
    const unsigned char *p = in->buf + in->pos;
    const unsigned char *end = in->buf + in->len;
    size_t count = s->event_count;
    uint64_t first = s->first_timestamp_ns, last = s->last_timestamp_ns;
    uint64_t reads = 0, writes = 0, serial = 0;
    while (count < TRACE_STORE_LIMIT && static_cast<size_t>(end - p) >= 8 + SIMPLE_TRACE_EVENT_FIXED_BYTES) {
        if (le_u64(p) != SIMPLE_TRACE_RECORD_EVENT)
            break;
        uint64_t id = le_u64(p + 8);
        uint64_t ts = le_u64(p + 16);
        uint32_t length = le_u32(p + 24);
        uint32_t arg_len = length >= SIMPLE_TRACE_EVENT_FIXED_BYTES ? length - SIMPLE_TRACE_EVENT_FIXED_BYTES : 0;
        if (static_cast<size_t>(end - p) - (8 + SIMPLE_TRACE_EVENT_FIXED_BYTES) < arg_len)
            break;
        trace_record *block = st->records[count / TRACE_RECORDS_PER_BLOCK];
        if (!block)
            break;
        uint32_t pid = le_u32(p + 28);
        long symbol;
        unsigned kind = 0;
        if (id < TRACE_ID_SLOTS) {
            symbol = symbols->slot[id];
            if (s->names[id][0] != '\0') {
                kind = kinds->kind[id];
                if (kind == 0)
                    break;
            }
        } else {
            symbol = symbols->big;
        }
        if (!symbol_fits(st, symbol, id, pid, arg_len))
            break;
        uint32_t ref = 0;
        const unsigned char *args = p + 8 + SIMPLE_TRACE_EVENT_FIXED_BYTES;
        if (arg_len <= TRACE_ARG_INLINE) {
            memcpy(&ref, args, arg_len);
        } else {
            size_t rounded = (size_t(arg_len) + 7) & ~size_t(7);
            if (st->shared_used == 0 || TRACE_ARG_PIECE_BYTES - st->shared_used < rounded)
                break;
            memcpy(st->pieces[st->shared_piece] + st->shared_used, args, arg_len);
            ref = arg_ref_of(st->shared_piece, st->shared_used);
            st->shared_used += rounded;
        }
        trace_record *rec = block + count % TRACE_RECORDS_PER_BLOCK;
        rec->timestamp_ns = ts;
        rec->symbol = static_cast<uint32_t>(symbol);
        rec->arg_ref = ref;
        if (id < TRACE_ID_SLOTS)
            s->counts[id]++;
        if (first == 0 || ts < first)
            first = ts;
        if (ts > last)
            last = ts;
        reads += (kind & KIND_DISK_READ) != 0;
        writes += (kind & KIND_DISK_WRITE) != 0;
        serial += (kind & KIND_SERIAL_WRITE) != 0;
        count++;
        p = args + arg_len;
    }
    s->total_events += count - s->event_count;
    s->event_count = count;
    s->first_timestamp_ns = first;
    s->last_timestamp_ns = last;
    s->disk_reads += reads;
    s->disk_writes += writes;
    s->serial_writes += serial;
    in->pos = static_cast<size_t>(p - in->buf);
}

// Counts the records past the store limit that lie wholly in the read-ahead buffer, in one tight
// loop; a mapping record, or one that reaches past the buffer, is left to the caller's reading.
void count_buffered(trace_input *in, trace_summary *s)
{
    const unsigned char *p = in->buf + in->pos;
    const unsigned char *end = in->buf + in->len;
    uint64_t total = 0, last = s->last_timestamp_ns;
    while (static_cast<size_t>(end - p) >= 8 + SIMPLE_TRACE_EVENT_FIXED_BYTES) {
        if (le_u64(p) == SIMPLE_TRACE_RECORD_MAPPING)
            break;
        uint64_t id = le_u64(p + 8);
        uint64_t ts = le_u64(p + 16);
        uint32_t length = le_u32(p + 24);
        size_t args = length > SIMPLE_TRACE_EVENT_FIXED_BYTES ? length - SIMPLE_TRACE_EVENT_FIXED_BYTES : 0;
        if (static_cast<size_t>(end - p) - (8 + SIMPLE_TRACE_EVENT_FIXED_BYTES) < args)
            break;
        total++;
        if (id < TRACE_ID_SLOTS)
            s->counts[id]++;
        if (ts > last)
            last = ts;
        p += 8 + SIMPLE_TRACE_EVENT_FIXED_BYTES + args;
    }
    s->total_events += total;
    s->last_timestamp_ns = last;
    in->pos = static_cast<size_t>(p - in->buf);
}

// Reads and stores events until the store is full (READ_MORE) or the reading is over.
read_result read_stored_events(trace_input *in, trace_summary *s)
{
    slot_kinds kinds = {};
    symbol_cache symbols;
    for (size_t i = 0; i < TRACE_ID_SLOTS; i++) {
        symbols.slot[i] = -1;
        symbols.version[i] = 0;
    }
    symbols.big = -1;
    while (s->event_count < TRACE_STORE_LIMIT) {
        store_buffered(in, s, &kinds, &symbols);
        if (s->event_count == TRACE_STORE_LIMIT)
            break;
        event_head h;
        if (!take_event_start(in, false, &h)) {
            uint64_t type;
            if (read_u64(in, &type) != 0)
                return short_read(in);
            if (type == SIMPLE_TRACE_RECORD_MAPPING) {
                int changed = read_mapping(in, s);
                if (changed >= 0) {
                    kinds.kind[changed] = 0;
                    symbols.slot[changed] = -1;
                    symbols.version[changed]++;
                }
                continue;
            }
            if (type != SIMPLE_TRACE_RECORD_EVENT)
                return READ_END;
            if (!read_event_head(in, &h))
                return short_read(in);
        }
        uint32_t arg_len = h.length >= SIMPLE_TRACE_EVENT_FIXED_BYTES ? h.length - SIMPLE_TRACE_EVENT_FIXED_BYTES : 0;
        uint32_t arg_ref = 0;
        if (arg_len != 0) {
            // Most argument blocks are a few bytes already in the read-ahead buffer, and there is
            // room for them in the arena's current piece.
            trace_store *st = &s->store;
            size_t rounded = (size_t(arg_len) + 7) & ~size_t(7);
            if (arg_len > TRACE_ARG_INLINE && in->len - in->pos >= arg_len && st->shared_used != 0 &&
                TRACE_ARG_PIECE_BYTES - st->shared_used >= rounded) {
                memcpy(st->pieces[st->shared_piece] + st->shared_used, in->buf + in->pos, arg_len);
                arg_ref = arg_ref_of(st->shared_piece, st->shared_used);
                st->shared_used += rounded;
                in->pos += arg_len;
            } else {
                read_result r = read_args(in, s, arg_len, &arg_ref);
                if (r != READ_MORE)
                    return r;
            }
        }
        trace_record *rec = take_record(&s->store, s->event_count);
        long symbol = symbol_of(s, &symbols, h.id, h.pid, arg_len);
        if (!rec || symbol < 0) {
            errno = ENOMEM;
            return READ_FAILED;
        }
        rec->timestamp_ns = h.timestamp;
        rec->symbol = static_cast<uint32_t>(symbol);
        rec->arg_ref = arg_ref;

        count_event(s, h);
        if (s->first_timestamp_ns == 0 || h.timestamp < s->first_timestamp_ns)
            s->first_timestamp_ns = h.timestamp;
        if (h.timestamp > s->last_timestamp_ns)
            s->last_timestamp_ns = h.timestamp;
        count_kind(s, &kinds, h.id);
        s->event_count++;
    }
    return READ_MORE;
}

// Past the store limit every record but a mapping is an event that is only counted.
read_result read_counted_events(trace_input *in, trace_summary *s)
{
    for (;;) {
        count_buffered(in, s);
        event_head h;
        if (!take_event_start(in, true, &h)) {
            uint64_t type;
            if (read_u64(in, &type) != 0)
                return short_read(in);
            if (type == SIMPLE_TRACE_RECORD_MAPPING) {
                read_mapping(in, s);
                continue;
            }
            if (!read_event_head(in, &h))
                return short_read(in);
        }
        count_event(s, h);
        if (h.timestamp > s->last_timestamp_ns)
            s->last_timestamp_ns = h.timestamp;
        if (h.length > SIMPLE_TRACE_EVENT_FIXED_BYTES && !skip_forward(in, h.length - SIMPLE_TRACE_EVENT_FIXED_BYTES))
            return short_read(in);
    }
}

const char *listed_name(const trace_summary *s, int id, const char *unknown)
{
    return s->names[id][0] != '\0' ? s->names[id] : unknown;
}

} // namespace

int read_u64(trace_input *in, uint64_t *out)
{
    unsigned char raw[8];
    if (!read_exact(in, raw, sizeof(raw)))
        return -1;
    *out = le_u64(raw);
    return 0;
}

int handle_mapping(trace_input *in, trace_summary *summary)
{
    read_mapping(in, summary);
    return 0;
}

int trace_parse_stream(FILE *file, trace_summary *summary)
{
    if (!file || !summary)
        return -1;
    memset(summary, 0, sizeof(*summary));
    for (size_t id = 0; id < simple_trace_known_name_count; id++)
        snprintf(summary->names[id], TRACE_NAME_SIZE, "%s", simple_trace_known_names[id]);

    trace_input input = {file, static_cast<unsigned char *>(malloc(TRACE_INPUT_BYTES)), 0, 0};
    if (!input.buf) {
        summary->read_error = errno = ENOMEM;
        return -1;
    }
    trace_input *in = &input;
    uint64_t header_id, magic, version;
    read_result r = READ_FAILED;
    bool header_ok = read_u64(in, &header_id) == 0 && read_u64(in, &magic) == 0 &&
                     read_u64(in, &version) == 0 && header_id == SIMPLE_TRACE_HEADER_EVENT_ID &&
                     magic == SIMPLE_TRACE_MAGIC;
    if (header_ok) {
        r = read_stored_events(in, summary);
        if (r == READ_MORE)
            r = read_counted_events(in, summary);
    } else if (!ferror(file)) {
        r = READ_END;   // a short or foreign header: no trace, but nothing failed to be read
        errno = 0;
    }
    int saved = errno;
    free(input.buf);
    if (r == READ_FAILED) {
        trace_free_summary(summary);
        summary->read_error = saved != 0 ? saved : EIO;
        errno = summary->read_error;
        return -1;
    }
    if (!header_ok) {
        errno = saved;
        return -1;
    }
    return 0;
}

int trace_parse_file(const char *path, trace_summary *summary)
{
    if (!path || !summary)
        return -1;
    FILE *file = fopen(path, "rb");
    if (!file)
        return -1;
    int rc = trace_parse_stream(file, summary);
    fclose(file);
    return rc;
}

void trace_free_summary(trace_summary *summary)
{
    if (!summary)
        return;
    trace_store *st = &summary->store;
    for (size_t i = 0; i < st->piece_count; i++) {
        free(st->pieces[i]);
        st->pieces[i] = nullptr;
    }
    for (trace_record *&block : st->records) {
        free(block);
        block = nullptr;
    }
    free(st->symbols);
    free(st->symbol_hash);
    st->symbol_hash = nullptr;
    st->hash_room = 0;
    st->symbols = nullptr;
    st->symbol_count = st->symbol_room = 0;
    st->piece_count = st->shared_piece = st->shared_used = 0;
    summary->event_count = 0;
}

int trace_event_at(const trace_summary *summary, size_t index, trace_event *out)
{
    if (!summary || !out || index >= summary->event_count)
        return -1;
    const trace_record *rec =
        summary->store.records[index / TRACE_RECORDS_PER_BLOCK] + index % TRACE_RECORDS_PER_BLOCK;
    const trace_symbol *sym = &summary->store.symbols[rec->symbol];
    out->event_id = sym->event_id;
    out->timestamp_ns = rec->timestamp_ns;
    out->pid = sym->pid;
    out->arg_len = sym->arg_len;
    out->args = stored_args(&summary->store, rec, sym->arg_len);
    if (sym->name[0] != '\0')
        memcpy(out->name, sym->name, sizeof(out->name));   // symbols are always terminated
    else
        snprintf(out->name, sizeof(out->name), "event_%lu", static_cast<unsigned long>(sym->event_id));
    return 0;
}

void trace_print_text(const trace_summary *s, FILE *stream)
{
    fprintf(stream, "=== Trace Summary ===\n");
    fprintf(stream, "Total events:     %lu\n", s->total_events);
    fprintf(stream, "Events in list:   %zu\n", s->event_count);
    fprintf(stream, "First timestamp:  %lu ns\n", s->first_timestamp_ns);
    fprintf(stream, "Last timestamp:   %lu ns\n", s->last_timestamp_ns);
    if (s->first_timestamp_ns < s->last_timestamp_ns)
        fprintf(stream, "Duration:         %.3f ms\n",
                static_cast<double>(s->last_timestamp_ns - s->first_timestamp_ns) / 1000000.0);
    fprintf(stream, "\nI/O Counts:\n");
    fprintf(stream, "  Disk reads:     %lu\n", s->disk_reads);
    fprintf(stream, "  Disk writes:    %lu\n", s->disk_writes);
    fprintf(stream, "  Serial writes:  %lu\n", s->serial_writes);
    fprintf(stream, "\n--- Events by ID ---\n");
    for (int id = 0; id < TRACE_ID_SLOTS; id++)
        if (s->counts[id] > 0)
            fprintf(stream, "  [%3d] %-40s %lu\n", id, listed_name(s, id, "(unknown)"), s->counts[id]);
}

void trace_print_json(const trace_summary *s, FILE *stream)
{
    fprintf(stream, "{\n");
    fprintf(stream, "  \"total_events\": %lu,\n", s->total_events);
    fprintf(stream, "  \"event_count\": %zu,\n", s->event_count);
    fprintf(stream, "  \"first_timestamp_ns\": %lu,\n", s->first_timestamp_ns);
    fprintf(stream, "  \"last_timestamp_ns\": %lu,\n", s->last_timestamp_ns);
    fprintf(stream, "  \"disk_reads\": %lu,\n", s->disk_reads);
    fprintf(stream, "  \"disk_writes\": %lu,\n", s->disk_writes);
    fprintf(stream, "  \"serial_writes\": %lu,\n", s->serial_writes);
    fprintf(stream, "  \"events\": [");
    bool any = false;
    for (int id = 0; id < TRACE_ID_SLOTS; id++) {
        if (s->counts[id] == 0)
            continue;
        // Names come from the file's mapping records and may hold quotes or control bytes.
        fprintf(stream, "%s\n    {\"id\": %d, \"name\": ", any ? "," : "", id);
        json_escape(stream, listed_name(s, id, "unknown"));
        fprintf(stream, ", \"count\": %lu}", s->counts[id]);
        any = true;
    }
    fprintf(stream, any ? "\n  ]\n" : "]\n");
    fprintf(stream, "}\n");
}

void trace_print_csv(const trace_summary *s, FILE *stream)
{
    fprintf(stream, "event_id,event_name,count\n");
    for (int id = 0; id < TRACE_ID_SLOTS; id++)
        if (s->counts[id] > 0)
            fprintf(stream, "%d,%s,%lu\n", id, listed_name(s, id, "unknown"), s->counts[id]);
}
