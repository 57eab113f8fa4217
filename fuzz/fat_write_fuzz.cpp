// libFuzzer target: the read-only pass, then creation, writes and removal on a private copy.
#include "fat_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fat_fuzz_one(data, size, 1);
    return 0;
}
