// The identity's line of text: a version word, then every field in hexadecimal.
#include "disk_identity_text.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

const char kFormat[] = "tarnwick-disk-1:%" SCNx64 ":%" SCNx64 ":%" SCNx64 ":%" SCNx64 ":%" SCNx64 ":%d:%" SCNx64
                       ":%" SCNx64 ":%" SCNx64 ":%" SCNx64 "%n";

} // namespace

int tarnwick_identity_format(const tarnwick_disk_identity *id, char *out, size_t len)
{
    if (!id->valid || len == 0)
        return 1;
    int n = snprintf(out, len,
                     "tarnwick-disk-1:%" PRIx64 ":%" PRIx64 ":%" PRIx64 ":%" PRIx64 ":%" PRIx64 ":%d:%" PRIx64
                     ":%" PRIx64 ":%" PRIx64 ":%" PRIx64,
                     id->size, id->rdev, id->head_crc, id->tail_crc, id->hw_crc, id->is_loop, id->backing_dev,
                     id->backing_ino, id->backing_offset, id->backing_limit);
    return n > 0 && static_cast<size_t>(n) < len ? 0 : 1;
}

int tarnwick_identity_parse(const char *text, tarnwick_disk_identity *id)
{
    memset(id, 0, sizeof(*id));
    tarnwick_disk_identity got;
    memset(&got, 0, sizeof(got));
    int used = -1;
    int fields = sscanf(text, kFormat, &got.size, &got.rdev, &got.head_crc, &got.tail_crc, &got.hw_crc, &got.is_loop,
                        &got.backing_dev, &got.backing_ino, &got.backing_offset, &got.backing_limit, &used);
    if (fields != 10 || used < 0 || text[used] != '\0' || (got.is_loop != 0 && got.is_loop != 1))
        return 1;
    got.valid = 1;
    *id = got;
    return 0;
}
