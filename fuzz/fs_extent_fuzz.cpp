// libFuzzer target: the length a volume declares (exFAT, NTFS, FAT, ext2/3/4 signatures and size
// fields) and the rule built on it, on an untrusted partition start. The input is the disk: the
// partition from its first byte, its entry ending where the first 4 bytes of the input say.
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "fs_extent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    tarn_fs_extent found[4];
    tarn_fs_extents(data, size, found, 4);
    int fd = memfd_create("fs-extent-fuzz", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) == static_cast<ssize_t>(size)) {
        uint32_t end = 0;
        if (size >= 4)
            memcpy(&end, data, 4);
        char what[320];
        tarn_fs_behind behind = {-1, 0};
        tarn_fs_fits_entry(fd, 0, end % 1000000, behind, what, sizeof(what));
    }
    close(fd);
    return 0;
}
