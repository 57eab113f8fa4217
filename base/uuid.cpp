/*
 * Fills the caller's 16-byte buffer from /dev/urandom; if the open or the full read fails, eight
 * rand() values seeded with the time overwrite it, each stored low byte first.
 */
#include "uuid.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "disk_io.h"

void tarnwick_gen_preudo_uuid(void *uuid)
{
    uint8_t *out = static_cast<uint8_t *>(uuid);
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = tarn_pread_full(fd, out, 16, 0);
        close(fd);
        if (n == 16)
            return;
    }
    srand(static_cast<unsigned>(time(nullptr)));
    for (int i = 0; i < 8; i++) {
        uint16_t v = static_cast<uint16_t>(rand() & 0xFFFF);
        out[2 * i] = static_cast<uint8_t>(v & 0xFF);
        out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
}
