// libFuzzer target: the installed-layout probe on an untrusted disk. The input's first 17408 bytes
// are the disk's head (MBR, GPT header, entries); the rest is placed where the head says the EFI
// partition starts (MBR entry 2, or GPT entry 2 on a GPT disk), so the probe's FAT mount and the
// reading of grub.cfg see fuzzed bytes too. The disk is a sparse memory file of 64 MiB or the
// size the tables need, up to 1 TiB.
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "disk.h"
#include "log.h"
#include "probe.h"

namespace {

const size_t kHead = 17408;

uint64_t le(const uint8_t *p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    tarnwick_log_init("/dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < kHead)
        return 0;
    bool gpt = data[450] == 0xEE && memcmp(data + 512, "EFI PART", 8) == 0;
    uint64_t part2 = gpt ? le(data + 1024 + 128 + 32, 8) : le(data + 446 + 16 + 8, 4);
    uint64_t disk = 64ULL << 20;
    uint64_t needed = (part2 + 65536 + 2048) * 512;
    if (part2 < (1ULL << 31) && needed > disk)
        disk = needed;
    int fd = memfd_create("disk", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    bool ok = ftruncate(fd, static_cast<off_t>(disk)) == 0 && pwrite(fd, data, kHead, 0) == static_cast<ssize_t>(kHead);
    if (ok && size > kHead && part2 * 512 + (size - kHead) <= disk)
        ok = pwrite(fd, data + kHead, size - kHead, static_cast<off_t>(part2 * 512)) ==
             static_cast<ssize_t>(size - kHead);
    if (ok) {
        static tarnwick_disk record;
        memset(&record, 0, sizeof(record));
        snprintf(record.disk_name, sizeof(record.disk_name), "fuzz");
        snprintf(record.disk_path, sizeof(record.disk_path), "/proc/self/fd/%d", fd);
        record.size_in_byte = disk;
        tarnwick_get_tarn_data(&record);
    }
    close(fd);
    return 0;
}
