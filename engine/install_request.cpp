// The install request: its members and the rules an install must meet, checked before anything
// is written; then the disk is opened and handed to the install job (install.cpp).
#include <cstdint>
#include <cstdio>

#include "data_fs.h"
#include "fail_reason.h"
#include "install_rules.h"
#include "log.h"
#include "request.h"

namespace {

const uint64_t kTwoTiB = 2199023255552ULL;

// "1048576MB" reserves 1 MiB: the leading digits count, nothing else.
uint64_t leading_decimal(const char *text)
{
    uint64_t v = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        uint64_t digit = static_cast<uint64_t>(*text - '0');
        // A figure beyond 64 bits is more than any disk holds, never a small one after wrapping.
        if (v > (UINT64_MAX - digit) / 10)
            return UINT64_MAX;
        v = v * 10 + digit;
    }
    return v;
}

} // namespace

int tarnwick_api_install(tarn_json_node *members)
{
    tarnwick_request req;
    if (tarnwick_request_begin(members, &req) != 0)
        return 0;
    // Every member is looked up, so the reader logs each one that is missing.
    const char *reserve_text = tarnwick_request_string(&req, "reserve_space");
    uint32_t partstyle = tarnwick_request_uint(&req, "partstyle");
    uint32_t secure_boot = tarnwick_request_uint(&req, "secure_boot");
    uint32_t align = tarnwick_request_uint(&req, "align_4kb");
    if (tarnwick_request_incomplete(&req))
        return 0;
    const char *name = req.disk_name;
    uint64_t reserve = leading_decimal(reserve_text);
    // The file system and its cluster size are optional: a request without them gets exFAT with
    // the cluster size the engine chooses.
    uint32_t fs_type = tarnwick_request_optional_uint(&req, "fs_type", TARN_FS_EXFAT);
    uint32_t cluster_sectors = tarnwick_request_optional_uint(&req, "cluster_sectors", 0);

    tarnwick_disk *disk = tarnwick_request_disk(&req);
    if (!disk)
        return 0;
    char sys_path[128];
    snprintf(sys_path, sizeof(sys_path), "/sys/block/%s", disk->disk_name);
    if (disk->is4kn) {
        tarnwick_fail("disk %s is 4k native, not supported.", name);
        return tarnwick_request_refuse("4kn");
    }
    if (!tarnwick_request_disk_present(disk))
        return 0;
    if (disk->size_in_byte > kTwoTiB && partstyle == 0) {
        tarnwick_fail("disk %s is more than 2TB and GPT is needed", sys_path);
        return tarnwick_request_refuse("mbr2tb");
    }
    char why[192];
    if (tarnwick_space_check(disk->size_in_byte, reserve, why, sizeof(why)) != 0) {
        tarnwick_syslog(1, "reserve space %llu is too big for disk %s %llu\n", (unsigned long long)reserve, sys_path,
                        (unsigned long long)disk->size_in_byte);
        tarnwick_fail("%s: %s", disk->disk_path, why);
        return tarnwick_request_refuse("reserve_invalid");
    }

    // The data partition's choice is checked before anything is written (the size to within the
    // few sectors the device's alignment may still take).
    uint64_t part1_bytes = tarnwick_layout_part1_bytes(disk->size_in_byte, reserve, align ? 8 : 1, partstyle);
    if (tarnwick_data_fs_check(fs_type, cluster_sectors, part1_bytes) != 0)
        return tarnwick_request_refuse("failed");

    tarnwick_log_rule(82);
    tarnwick_syslog(1, "===== tarnwick install %s style:%s secureboot:%u align4K:%u reserve:%llu =========\n",
                    disk->disk_path, partstyle ? "GPT" : "MBR", secure_boot, align, (unsigned long long)reserve);
    tarnwick_log_rule(82);
    tarnwick_syslog(1, "partition 1: %s, cluster %u sectors (0: default)\n", tarnwick_data_fs_name(fs_type),
                    cluster_sectors);
    // The boot images are decoded while the disk is proved and opened.
    tarn_decode_ahead *decode = tarnwick_decode_ahead_start(static_cast<int>(secure_boot));
    int fd = tarnwick_open_for_request(disk, "install");
    if (fd < 0) {
        tarnwick_decode_ahead_drop(decode);
        return 0;
    }
    tarnwick_thread_data params = {};
    params.decode = decode;
    params.fs_type = fs_type;
    params.cluster_sectors = cluster_sectors;
    params.align_4kb = static_cast<int>(align);
    params.partstyle = static_cast<int>(partstyle);
    params.secure_boot = static_cast<int>(secure_boot);
    params.reserve_space = reserve;
    tarnwick_launch_worker("install", disk, fd, params, tarnwick_install_thread);
    return 0;
}
