// Writing a table in the one safe order. On GPT the backup goes first and is flushed and read back
// before the primary is written, then the primary is flushed and read back: at every moment at
// least one intact copy is on the disk, and a disk whose primary reads well has its backup too.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "disk_io.h"
#include "table_log.h"

namespace {

typedef unsigned long long ull;

bool write_logged(int fd, const void *data, size_t len, uint64_t off, const char *account, const char *what,
                  tarn_table_log log)
{
    errno = 0;
    ssize_t n = tarn_pwrite_full(fd, data, len, off);
    int err = errno;
    tarn_table_say(log, 1, account, static_cast<ull>(off), static_cast<ull>(n > 0 ? n : 0));
    if (n == static_cast<ssize_t>(len))
        return true;
    tarn_table_say(log, TARN_TABLE_FAILED, "Failed to write %d %d %d\n", static_cast<int>(len), static_cast<int>(n),
                   err);
    tarn_table_say(log, 1, "%s write failed at %llu\n", what, static_cast<ull>(off));
    return false;
}

bool flushed(int fd, tarn_table_log log)
{
    if (fsync(fd) == 0)
        return true;
    tarn_table_say(log, TARN_TABLE_FAILED, "Failed to flush the disk err:%d\n", errno);
    return false;
}

// The bytes at off, read past the page cache, equal data.
bool read_back(int fd, const void *data, size_t len, uint64_t off, const char *what, tarn_table_log log)
{
    uint8_t *got = static_cast<uint8_t *>(malloc(len));
    bool same = got && tarnwick_read_uncached(fd, got, len, off) == static_cast<long long>(len) &&
                memcmp(got, data, len) == 0;
    free(got);
    if (!same)
        tarn_table_say(log, TARN_TABLE_FAILED, "%s read back differs at %llu\n", what, static_cast<ull>(off));
    return same;
}

} // namespace

void tarn_gpt_tail_from_primary(const tarn_gpt_image *img, tarn_gpt_tail *tail)
{
    memcpy(tail->Entries, img->Entries, sizeof(tail->Entries));
    tarn_gpt_derive_backup(&img->Head, &tail->Head);
}

tarn_table_step tarn_table_write_gpt(int fd, const tarn_gpt_image *img, const tarn_gpt_tail *given, int with_mbr,
                                     tarn_table_log log)
{
    tarn_gpt_tail *tail = static_cast<tarn_gpt_tail *>(malloc(sizeof(tarn_gpt_tail)));
    if (!tail) {
        tarn_table_say(log, TARN_TABLE_FAILED, "Failed to allocate the backup table\n");
        return TARN_TABLE_BACKUP_HEADER;
    }
    if (given)
        memcpy(tail, given, sizeof(*tail));
    else
        tarn_gpt_tail_from_primary(img, tail);

    uint64_t header_off = img->Head.EfiBackupLBA * 512;
    uint64_t entries_off = header_off - sizeof(tail->Entries); // the 32 sectors before it
    tarn_table_step step = TARN_TABLE_DONE;
    if (!write_logged(fd, &tail->Head, sizeof(tail->Head), header_off, "write backup gpt part table off:%llu len:%llu\n",
                      "backup gpt header", log))
        step = TARN_TABLE_BACKUP_HEADER;
    else if (!write_logged(fd, tail->Entries, sizeof(tail->Entries), entries_off,
                           "write main gpt part table off:%llu len:%llu\n", "backup gpt entries", log))
        step = TARN_TABLE_BACKUP_ENTRIES;
    else if (!flushed(fd, log) ||
             !read_back(fd, tail->Entries, sizeof(tail->Entries), entries_off, "backup gpt entries", log) ||
             !read_back(fd, &tail->Head, sizeof(tail->Head), header_off, "backup gpt header", log))
        step = TARN_TABLE_BACKUP_FLUSH;
    free(tail);
    if (step != TARN_TABLE_DONE)
        return step;

    // The primary goes out only over a backup that is on the disk.
    size_t from = with_mbr ? 0 : offsetof(tarn_gpt_image, Head);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(img) + from;
    size_t len = sizeof(*img) - from;
    if (!write_logged(fd, bytes, len, from, "write gpt part head off:%llu len:%llu\n", "primary gpt", log))
        return TARN_TABLE_PRIMARY;
    if (!flushed(fd, log) || !read_back(fd, bytes, len, from, "primary gpt part table", log))
        return TARN_TABLE_PRIMARY_FLUSH;
    return TARN_TABLE_DONE;
}

tarn_table_step tarn_table_write_mbr(int fd, const tarn_mbr_sector *mbr, tarn_table_log log)
{
    if (!write_logged(fd, mbr, sizeof(*mbr), 0, "Writting MBR Partition Table %llu %llu\n", "MBR", log))
        return TARN_TABLE_MBR;
    if (!flushed(fd, log) || !read_back(fd, mbr, sizeof(*mbr), 0, "MBR partition table", log))
        return TARN_TABLE_MBR_FLUSH;
    return TARN_TABLE_DONE;
}
