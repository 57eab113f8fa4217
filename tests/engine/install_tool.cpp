// Installs onto one block device through the dispatcher, as the window does, and prints the
// result: the driver of the install benchmark. The device need not be in the disk table (a loop
// device is filled into a record of its own).
// Usage: install_tool PACKAGE_DIR DEVICE_NAME GPT(0|1) SECURE_BOOT(0|1)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "disk.h"
#include "dispatcher.h"
#include "log.h"
#include "startup.h"
#include "status.h"

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s PACKAGE_DIR DEVICE_NAME GPT SECURE_BOOT\n", argv[0]);
        return 2;
    }
    if (chdir(argv[1]) != 0) {
        perror(argv[1]);
        return 2;
    }
    tarnwick_log_init("/dev/null");
    tarnwick_load_mbr_template("boot/boot.img");
    if (tarnwick_disk_list_alloc() != 0)
        return 1;
    tarnwick_get_disk_info(argv[2], &g_disk_list[0]);
    g_disk_num = 1;
    std::string request = std::string("{\"method\":\"install\",\"disk\":\"") + argv[2] +
                          "\",\"reserve_space\":\"0\",\"partstyle\":" + argv[3] + ",\"secure_boot\":" + argv[4] +
                          ",\"align_4kb\":1}";
    char reply[256] = "";
    tarnwick_func_handler(request.c_str(), reply);
    if (std::string(reply).find("success") == std::string::npos) {
        printf("install refused: %s\n", reply);
        return 1;
    }
    while (g_current_progress.load() != TARN_PROGRESS_IDLE)
        usleep(2000);
    int failed = g_cur_process_result.load();
    printf("install %s\n", failed ? "failed" : "success");
    return failed ? 1 : 0;
}
