// The kernel's partition devices of a disk after its table was written. Where the kernel does not
// read the table itself (a loop device attached without partition scanning, a kernel without the
// table parsers) the job hands it the partitions it wrote through BLKPG, so /dev/loop3p1 and the
// like exist as the success text says.
#include "worker.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <vector>

#include "log.h"
#include "tables.h"

namespace {

struct part_range {
    int pno;
    uint64_t start; // bytes
    uint64_t length;
};

// The partitions the kernel shows for the disk (/sys/block/<name>/<part>/partition).
std::vector<int> kernel_partitions(const char *name)
{
    std::vector<int> numbers;
    char dir_path[128];
    snprintf(dir_path, sizeof(dir_path), "/sys/block/%s", name);
    DIR *dir = opendir(dir_path);
    if (!dir)
        return numbers;
    while (dirent *ent = readdir(dir)) {
        if (strncmp(ent->d_name, name, strlen(name)) != 0)
            continue;
        char text[16] = "";
        if (tarnwick_get_sys_file_line(text, sizeof(text), "/sys/block/%s/%s/partition", name, ent->d_name) == 0 &&
            atoi(text) > 0)
            numbers.push_back(atoi(text));
    }
    closedir(dir);
    return numbers;
}

// The partitions of the table on the disk, in bytes; the protective entry of a GPT disk is none.
std::vector<part_range> table_partitions(int fd, uint32_t sector)
{
    std::vector<part_range> parts;
    tarn_table *t = static_cast<tarn_table *>(calloc(1, sizeof(tarn_table)));
    if (!t)
        return parts;
    if (tarn_table_read(fd, 0, t) == 0) {
        if (t->style == 1 && t->usable) {
            for (int i = 0; i < 128; i++) {
                const tarn_gpt_entry &e = t->table.Entries[i];
                static const uint8_t zero[16] = {0};
                if (memcmp(e.PartType, zero, 16) == 0 || e.LastLBA < e.StartLBA)
                    continue;
                parts.push_back({i + 1, e.StartLBA * sector, (e.LastLBA - e.StartLBA + 1) * sector});
            }
        } else if (t->style == 0 && t->head.ProtectiveMbr.BootSignature[0] == 0x55 &&
                   t->head.ProtectiveMbr.BootSignature[1] == 0xAA) {
            for (int i = 0; i < 4; i++) {
                tarn_mbr_entry e;
                memcpy(&e, &t->head.ProtectiveMbr.PartTbl[i], sizeof(e));
                if (e.FsFlag == 0 || e.FsFlag == 0xEE || e.SectorCount == 0)
                    continue;
                parts.push_back({i + 1, uint64_t(e.StartSectorId) * sector, uint64_t(e.SectorCount) * sector});
            }
        }
    }
    free(t);
    return parts;
}

int blkpg(int fd, int op, const part_range &p)
{
    blkpg_partition part;
    memset(&part, 0, sizeof(part));
    part.start = static_cast<long long>(p.start);
    part.length = static_cast<long long>(p.length);
    part.pno = p.pno;
    blkpg_ioctl_arg arg;
    memset(&arg, 0, sizeof(arg));
    arg.op = op;
    arg.datalen = sizeof(part);
    arg.data = &part;
    return ioctl(fd, BLKPG, &arg);
}

} // namespace

int tarnwick_set_partition_nodes(int fd, const char *disk_name)
{
    int sector = 512;
    if (ioctl(fd, BLKSSZGET, &sector) != 0 || sector <= 0)
        sector = 512;
    std::vector<part_range> want = table_partitions(fd, static_cast<uint32_t>(sector));
    std::vector<int> have = kernel_partitions(disk_name);
    if (have.size() == want.size()) {
        bool same = true;
        for (const part_range &p : want) {
            bool found = false;
            for (int n : have)
                found = found || n == p.pno;
            same = same && found;
        }
        if (same)
            return 0;
    }
    int failed = 0;
    for (int n : have) {
        if (blkpg(fd, BLKPG_DEL_PARTITION, part_range{n, 0, 0}) != 0) {
            tarnwick_syslog(1, "BLKPG could not remove partition %d of %s err:%d\n", n, disk_name, errno);
            failed = 1;
        }
    }
    for (const part_range &p : want) {
        if (blkpg(fd, BLKPG_ADD_PARTITION, p) != 0) {
            tarnwick_syslog(1, "BLKPG could not add partition %d of %s err:%d\n", p.pno, disk_name, errno);
            failed = 1;
        } else {
            tarnwick_syslog(1, "partition %d of %s added by BLKPG (%llu bytes at byte %llu)\n", p.pno, disk_name,
                            (unsigned long long)p.length, (unsigned long long)p.start);
        }
    }
    return failed;
}
