// Formats the volume at byte 1048576 of a file or device, as the install does:
//   exfat_format_tool PATH VOLUME_BYTES [CLUSTER_SHIFT]   (shift -1 or absent: default)
// Exit status 0 formatted, 1 failed, 2 bad arguments; messages go to ./exfat_format_tool.log.
#include "exfat_format.h"
#include "log.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

void log_to_syslog(void *, int level, const char *text)
{
    tarnwick_syslog_newline(level, "%s", text);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: %s PATH VOLUME_BYTES [CLUSTER_SHIFT]\n", argv[0]);
        return 2;
    }
    char *end = nullptr;
    long long bytes = strtoll(argv[2], &end, 0);
    int shift = argc == 4 ? atoi(argv[3]) : -1;
    if (!end || *end != '\0' || bytes < 1) {
        fprintf(stderr, "bad volume size '%s'\n", argv[2]);
        return 2;
    }
    tarnwick_log_init(getenv("TARN_EXFAT_LOG") ? getenv("TARN_EXFAT_LOG") : "./exfat_format_tool.log");
    int fd = open(argv[1], O_RDWR);
    if (fd < 0) {
        perror(argv[1]);
        return 2;
    }
    exfat_target target = {fd, exfat_volume_start, bytes, argv[1], log_to_syslog, nullptr, nullptr};
    int rc = tarnwick_format_exfat(&target, shift);
    close(fd);
    tarnwick_log_exit();
    return rc;
}
