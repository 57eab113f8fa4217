// libFuzzer target: mount, look-up and reading of an untrusted FAT image, read-only.
#include "fat_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fat_fuzz_one(data, size, 0);
    return 0;
}
