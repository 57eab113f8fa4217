// Command-line front of the FAT library for bench/fat_read_bench.sh (not a test): reads one file
// of a volume image, held in memory or read from the image file, and prints the throughput.
// Usage: fat_read_tool mem|file IMAGE PATH [REPEAT]
#include "fat_lib.h"

#include <chrono>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <vector>

namespace {

// Opened by main in both modes. The file reader uses it for each request, while the memory mode
// needs it only to fill g_image before the library is attached.
int g_fd = -1;
std::vector<uint8_t> g_image;

int image_mem_read(uint32_t sector, uint8_t *buffer, uint32_t count)
{
    // The sum is widened to 64 bits first, as a large sector plus count would wrap in 32 bits and
    // pass the check. Returning 0 reports a failed read, 1 a good one.
    if (((uint64_t)sector + count) * 512 > g_image.size())
        return 0;
    memcpy(buffer, g_image.data() + (size_t)sector * 512, (size_t)count * 512);
    return 1;
}

int image_file_read(uint32_t sector, uint8_t *buffer, uint32_t count)
{
    size_t len = (size_t)count * 512;
    // A short read counts as failure, so the library never gets a partly filled buffer reported as
    // good.
    return pread(g_fd, buffer, len, (off_t)sector * 512) == (ssize_t)len;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || (strcmp(argv[1], "mem") != 0 && strcmp(argv[1], "file") != 0)) {
        fprintf(stderr, "usage: %s mem|file IMAGE PATH [REPEAT]\n", argv[0]);
        return 2;
    }
    bool in_memory = strcmp(argv[1], "mem") == 0;
    int repeat = argc > 4 ? atoi(argv[4]) : 5;
    g_fd = open(argv[2], O_RDONLY);
    if (g_fd < 0) {
        perror(argv[2]);
        return 1;
    }
    if (in_memory) {
        off_t size = lseek(g_fd, 0, SEEK_END);
        g_image.resize((size_t)size);
        if (pread(g_fd, g_image.data(), g_image.size(), 0) != (ssize_t)g_image.size()) {
            perror("read image");
            return 1;
        }
    }
    fl_init();
    // The null second argument is the write function: the volume is attached for reading only.
    if (fl_attach_media(in_memory ? image_mem_read : image_file_read, nullptr) != 0)
        return 1;
    std::vector<uint8_t> buf(1 << 20);
    double best = 0;
    uint64_t bytes = 0;
    for (int r = 0; r < repeat; r++) {
        fat_file *f = fl_fopen(argv[3], "rb");
        if (!f) {
            fprintf(stderr, "cannot open %s\n", argv[3]);
            return 1;
        }
        // Started after the open, so the path look-up is not part of the figure.
        auto start = std::chrono::steady_clock::now();
        bytes = 0;
        int got;
        // The end of the file shows as a result of zero or less, which must not be added to bytes.
        while ((got = fl_fread(buf.data(), 1, (uint32_t)buf.size(), f)) > 0)
            bytes += (uint64_t)got;
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fl_fclose(f);
        double mib_s = (double)bytes / 1048576.0 / secs;
        if (mib_s > best)
            best = mib_s;
    }
    fl_shutdown();
    printf("%s %llu bytes best of %d: %.1f MiB/s\n", in_memory ? "memory" : "file", (unsigned long long)bytes, repeat,
           best);
    return 0;
}
