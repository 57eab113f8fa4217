// partresize -s changes only a Tarnwick EFI partition. On a whole disk (a sector other than 0) the
// table must name partition 2 at that sector with the entry an install writes; a partition's own
// device (sector 0) is judged by its disk's table in the same way. And the volume must be
// Tarnwick's own: its /grub/grub.cfg carries the version that only an install puts there. A disk
// that is not Tarnwick's is refused before anything is written.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "efi_volume.h"
#include "fat_lib.h"
#include "fat_media.h"
#include "partresize.h"
#include "tables.h"

namespace {

typedef unsigned long long ull;

// The table library's reason for a "no", kept for the refusal.
char g_marks_reason[160];

void keep_reason(int, const char *text)
{
    if (g_marks_reason[0] != '\0')
        return;
    snprintf(g_marks_reason, sizeof(g_marks_reason), "%s", text);
    g_marks_reason[strcspn(g_marks_reason, ":\n")] = '\0'; // without ": not a Tarnwick disk"
}

bool has_boot_signature(const tarn_mbr_sector *mbr)
{
    return mbr->BootSignature[0] == 0x55 && mbr->BootSignature[1] == 0xAA;
}

int refuse(const char *device, const char *why)
{
    printf("%s is not a Tarnwick disk (%s), nothing changed\n", device, why);
    return 1;
}

// Partition 2 of the disk's table starts at sector and carries Tarnwick's entry.
int check_table(int fd, const char *device, uint64_t sector)
{
    tarn_table *t = static_cast<tarn_table *>(calloc(1, sizeof(tarn_table)));
    if (t == nullptr)
        return 1;
    char why[224] = "";
    if (tarn_table_read(fd, 0, t) != 0) {
        printf("Failed to read the partition table of %s\n", device);
        free(t);
        return 1;
    }
    const tarn_gpt_image *img = t->style ? &t->table : &t->head;
    uint64_t start2 = 0;
    if (t->style && !t->usable) {
        snprintf(why, sizeof(why), "no intact GPT: %s", t->primary_problem ? t->primary_problem : "unreadable");
    } else if (tarn_table_shape_problem(t, why, sizeof(why)) != 0) {
        // no install writes such a table (4096-byte sectors, another tool's GPT): why says so
    } else if (!t->style && (!has_boot_signature(&t->head.ProtectiveMbr) || img->ProtectiveMbr.PartTbl[1].SectorCount == 0)) {
        snprintf(why, sizeof(why), "its table has no partition 2");
    } else {
        start2 = t->style ? img->Entries[1].StartLBA : img->ProtectiveMbr.PartTbl[1].StartSectorId;
        g_marks_reason[0] = '\0';
        if (start2 != sector)
            snprintf(why, sizeof(why), "partition 2 starts at sector %llu, not %llu", static_cast<ull>(start2),
                     static_cast<ull>(sector));
        else if (!tarn_table_part2_marks_ok(img, t->style, keep_reason))
            snprintf(why, sizeof(why), "%s", g_marks_reason);
    }
    free(t);
    return why[0] != '\0' ? refuse(device, why) : 0;
}

// The volume at the sector, mounted read only, carries Tarnwick's version in /grub/grub.cfg. A
// volume that cannot be mounted at all gets the library's own message.
int check_volume(int fd, const char *device, uint64_t sector)
{
    g_fat_media_fd = fd;
    g_fat_media_offset = sector * 512;
    g_fat_media_failures = 0;
    fl_set_print_hook(cli_fat_print);
    fl_init();
    if (fl_attach_media(cli_fat_media_read, nullptr) != 0) {
        fl_shutdown();
        return 1;
    }
    char *text = nullptr;
    size_t len = 0;
    int found = cli_read_grub_cfg(&text) == 0 && cli_version_value(text, &len) != nullptr;
    free(text);
    fl_shutdown();
    if (found)
        return 0;
    char why[96];
    snprintf(why, sizeof(why), "the volume at sector %llu has no Tarnwick version in /grub/grub.cfg",
             static_cast<ull>(sector));
    return refuse(device, why);
}

// For a partition's own device (sector 0): the disk it belongs to and its start sector on it, from
// sysfs (/sys/dev/block/MAJ:MIN is the partition's directory inside its disk's). 1 for a partition,
// 0 for anything else (a whole disk, an image file), -1 when sysfs does not tell.
int partition_of(int fd, char *disk, size_t len, uint64_t *start)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode))
        return 0;
    char link[64];
    snprintf(link, sizeof(link), "/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev));
    char dir[PATH_MAX];
    if (realpath(link, dir) == nullptr)
        return -1;
    std::string part = std::string(dir) + "/partition";
    if (access(part.c_str(), F_OK) != 0)
        return 0;
    FILE *f = fopen((std::string(dir) + "/start").c_str(), "re");
    unsigned long long value = 0;
    bool read = f != nullptr && fscanf(f, "%llu", &value) == 1;
    if (f != nullptr)
        fclose(f);
    char *slash = strrchr(dir, '/');
    if (!read || slash == nullptr)
        return -1;
    *slash = '\0';
    const char *name = strrchr(dir, '/');
    if (name == nullptr)
        return -1;
    snprintf(disk, len, "/dev/%s", name + 1);
    *start = value;
    return 1;
}

// A partition's own device is judged by the table of its disk.
int check_disk_of_partition(int fd, const char *device)
{
    char disk[PATH_MAX];
    uint64_t start = 0;
    int part = partition_of(fd, disk, sizeof(disk), &start);
    if (part == 0)
        return 0;
    if (part < 0)
        return refuse(device, "sysfs does not tell which disk the partition belongs to");
    int disk_fd = open(disk, O_RDONLY | O_CLOEXEC);
    if (disk_fd < 0) {
        char why[PATH_MAX + 32];
        snprintf(why, sizeof(why), "its disk %s cannot be read", disk);
        return refuse(device, why);
    }
    int rc = check_table(disk_fd, disk, start);
    close(disk_fd);
    return rc;
}

} // namespace

int partresize_check_tarnwick_efi(int fd, const char *device, uint64_t sector)
{
    if (sector != 0 ? check_table(fd, device, sector) != 0 : check_disk_of_partition(fd, device) != 0)
        return 1;
    return check_volume(fd, device, sector);
}
