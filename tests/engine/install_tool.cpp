// Installs onto (or updates) one block device through the dispatcher, as the window does, and
// prints the result: the driver of the install benchmark. The device need not be in the disk
// table (a loop device is filled into a record of its own, probed as the enumeration does).
// Usage: install_tool [--update] [--no-align] [--ntfs] PACKAGE_DIR DEVICE_NAME GPT(0|1) SECURE_BOOT(0|1)
//   --update    updates an installed disk (GPT is then ignored: the disk keeps its style)
//   --no-align  installs with "align_4kb" 0, so a GPT's partition 2 starts off the 4 KiB alignment
//   --ntfs      installs with NTFS on partition 1 ("fs_type" 1) instead of exFAT
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "disk.h"
#include "dispatcher.h"
#include "log.h"
#include "startup.h"
#include "status.h"

int main(int argc, char **argv)
{
    bool update = false, align = true, ntfs = false;
    int first = 1;
    for (; first < argc && strncmp(argv[first], "--", 2) == 0; first++) {
        if (strcmp(argv[first], "--update") == 0)
            update = true;
        else if (strcmp(argv[first], "--no-align") == 0)
            align = false;
        else if (strcmp(argv[first], "--ntfs") == 0)
            ntfs = true;
        else
            first = argc;
    }
    if (argc - first != 4) {
        fprintf(stderr, "usage: %s [--update] [--no-align] [--ntfs] PACKAGE_DIR DEVICE_NAME GPT SECURE_BOOT\n", argv[0]);
        return 2;
    }
    const char *const *a = argv + first;
    if (chdir(a[0]) != 0) {
        perror(a[0]);
        return 2;
    }
    tarnwick_log_init(getenv("TARN_INSTALL_TOOL_LOG") ? getenv("TARN_INSTALL_TOOL_LOG") : "/dev/null");
    tarnwick_load_mbr_template("boot/boot.img");
    if (tarnwick_disk_list_alloc() != 0)
        return 1;
    tarnwick_get_disk_info(a[1], &g_disk_list[0]);
    g_disk_num = 1;
    std::string request = update ? std::string("{\"method\":\"update\",\"disk\":\"") + a[1] +
                                       "\",\"secure_boot\":" + a[3] + "}"
                                 : std::string("{\"method\":\"install\",\"disk\":\"") + a[1] +
                                       "\",\"reserve_space\":\"0\",\"partstyle\":" + a[2] +
                                       ",\"secure_boot\":" + a[3] + ",\"align_4kb\":" + (align ? "1" : "0") +
                                       (ntfs ? ",\"fs_type\":1" : "") + "}";
    const char *what = update ? "update" : "install";
    char reply[256] = "";
    tarnwick_func_handler(request.c_str(), reply);
    if (std::string(reply).find("success") == std::string::npos) {
        printf("%s refused: %s\n", what, reply);
        return 1;
    }
    while (!tarnwick_status_wait_idle(1000)) {
    }
    int failed = g_cur_process_result.load();
    printf("%s %s\n", what, failed ? "failed" : "success");
    return failed ? 1 : 0;
}
