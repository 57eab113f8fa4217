// partresize subcommand: the disk steps of the non-destructive install. "-t" tells the table style,
// "-c" whether 32 MiB are free behind partition 1, "-p" inserts the EFI partition as partition 2,
// "-s" removes the secure-boot chain from the EFI partition. Statuses of "-c": 1 means room,
// 2 no room, 3 the check failed. Two questions for the worker script, 0 for yes: "-g" may
// the boot code be written in front of partition 1 (nothing of the table lies there), "-b" is the
// disk's GPT its backup standing in for a damaged primary (which gpt -f rebuilds from it).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "cli_commands.h"
#include "cli_disk.h"
#include "disk_io.h"
#include "tables.h"
#include "partresize.h"

// Only the sector count decides; the type byte is not looked at. The code that subtracts 1 from
// start plus count depends on this.
int partresize_mbr_entry_used(const tarn_mbr_entry *e)
{
    return e->SectorCount != 0;
}

// An entry counts as used by its unique PartGuid alone, so one with a start or a type but an
// all-zero PartGuid is treated as free.
int partresize_gpt_entry_used(const tarn_gpt_entry *e)
{
    static const uint8_t zero[16] = {0};
    return memcmp(e->PartGuid, zero, sizeof(zero)) != 0;
}

int partresize_table_style(const char *device)
{
    int fd = open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("Failed to open %s\n", device);
        return 1;
    }
    // The table library reads LBA 1 where the disk's logical sector size puts it.
    tarn_table *t = static_cast<tarn_table *>(calloc(1, sizeof(tarn_table)));
    int rc = 1;
    if (t != nullptr && tarn_table_read(fd, 0, t) == 0)
        rc = t->style ? 0 : 1;
    free(t);
    close(fd);
    return rc;
}

int partresize_refuse_table(const char *device, const partresize_disk *disk)
{
    const tarn_table *t = disk->table;
    char why[256];
    if (t->sector_bytes != 512 && tarn_table_shape_problem(t, why, sizeof(why)) != 0) {
        printf("###[FAIL] %s cannot be changed: %s; nothing written\n", device, why);
        return 1;
    }
    // Only a valid primary is reckoned with; a damaged one is rebuilt from its backup first (gpt -f).
    if (t->style && (!t->usable || t->from_backup)) {
        printf("###[FAIL] The primary GPT is not valid (%s)\n", t->primary_problem);
        return 1;
    }
    if (tarn_table_shape_problem(t, why, sizeof(why)) != 0) {
        printf("###[FAIL] %s cannot be changed: %s; nothing written\n", device, why);
        return 1;
    }
    // A protective entry without a GPT behind it: a GPT disk whose LBA 1 was not found (or was
    // lost); changed as an MBR it would become a hybrid of both.
    for (int i = 0; !t->style && i < 4; i++) {
        const tarn_mbr_entry &e = t->head.ProtectiveMbr.PartTbl[i];
        if (e.SectorCount != 0 && e.FsFlag == TARN_MBR_TYPE_PROTECTIVE) {
            printf("###[FAIL] %s has a protective MBR (partition %d of type 0xee) but no GPT was found behind it; "
                   "nothing written\n",
                   device, i + 1);
            return 1;
        }
    }
    return 0;
}

namespace {

// Partition 1 and the start of whatever follows it, in sectors (end exclusive).
struct part1_room {
    // Set to 1 only as the last step of mbr_room and gpt_room; while it is 0, start and end are
    // not to be used.
    int ok;
    uint64_t start;
    uint64_t end;
    // Begins as the end of the space that may be used and is lowered to the smallest start found
    // among the other partitions.
    uint64_t next;
    // Array index counted from 0, or -1 when no other partition lowered next.
    int next_index;
    int used;
};

// Lists the used entries first, so the printout is complete even when the disk is then refused.
part1_room mbr_room(const tarn_mbr_sector *mbr, uint64_t disk_sectors)
{
    part1_room r = {0, 0, 0, disk_sectors, -1, 0};
    for (int i = 0; i < 4; i++) {
        const tarn_mbr_entry *e = &mbr->PartTbl[i];
        if (!partresize_mbr_entry_used(e))
            continue;
        printf("MBR Part%d SectorStart:%u SectorCount:%u\n", i + 1, e->StartSectorId, e->SectorCount);
        r.used++;
    }
    // The new partition needs a slot of its own, so a full table fails however much space is free.
    if (r.used == 4) {
        puts("###[FAIL] 4 MBR partition tables are all used.");
        return r;
    }
    if (!partresize_mbr_entry_used(&mbr->PartTbl[0])) {
        puts("###[FAIL] MBR Partition 1 is invalid");
        return r;
    }
    r.start = mbr->PartTbl[0].StartSectorId;
    // start is 64 bits wide, so this sum does not wrap even for large 32-bit values.
    r.end = r.start + mbr->PartTbl[0].SectorCount;
    for (int i = 1; i < 4; i++) {
        const tarn_mbr_entry *e = &mbr->PartTbl[i];
        // Slots need not be in disk order, so the minimum over all of them is taken. A partition
        // that starts before partition 1 is taken too; next then lies below end, and judge_room
        // reports too little space.
        if (partresize_mbr_entry_used(e) && e->StartSectorId < r.next) {
            r.next = e->StartSectorId;
            r.next_index = i;
        }
    }
    r.ok = 1;
    return r;
}

part1_room gpt_room(const tarn_gpt_image *img)
{
    // PartAreaEndLBA is the last usable sector, so 1 is added to get the exclusive limit that next
    // holds: 999 becomes 1000.
    part1_room r = {0, 0, 0, img->Head.PartAreaEndLBA + 1, -1, 0};
    for (int i = 0; i < 128; i++) {
        const tarn_gpt_entry *e = &img->Entries[i];
        if (!partresize_gpt_entry_used(e))
            continue;
        printf("GPT Part%d StartLBA:%llu LastLBA:%llu\n", i + 1, static_cast<unsigned long long>(e->StartLBA),
               static_cast<unsigned long long>(e->LastLBA));
        r.used++;
    }
    if (r.used == 128) {
        puts("###[FAIL] 128 GPT partition tables are all used.");
        return r;
    }
    if (!partresize_gpt_entry_used(&img->Entries[0])) {
        puts("###[FAIL] GPT Partition 1 is invalid");
        return r;
    }
    r.start = img->Entries[0].StartLBA;
    // LastLBA is inclusive, while an MBR entry gives a count; the 1 brings both styles to the same
    // exclusive end.
    r.end = img->Entries[0].LastLBA + 1;
    for (int i = 1; i < 128; i++) {
        const tarn_gpt_entry *e = &img->Entries[i];
        if (partresize_gpt_entry_used(e) && e->StartLBA < r.next) {
            r.next = e->StartLBA;
            r.next_index = i;
        }
    }
    r.ok = 1;
    return r;
}

int judge_room(const part1_room &r, uint64_t disk_size, int gpt)
{
    typedef unsigned long long ull;
    printf("DiskSize:%llu NextPartStart:%llu(LBA:%llu) Index:%d\n", static_cast<ull>(disk_size),
           static_cast<ull>(r.next * 512), static_cast<ull>(r.next), r.next_index);
    printf("Valid partition table (%s): Valid partition count:%d\n", gpt ? "GPT" : "MBR", r.used);
    printf("Partition 1 start at: %llu %lluKB, end:%llu, NextPartStart:%llu\n", static_cast<ull>(r.start * 512),
           static_cast<ull>(r.start * 512 / 1024), static_cast<ull>(r.end * 512), static_cast<ull>(r.next * 512));
    if (r.start * 512 != 1048576) {
        puts("###[FAIL] Partition 1 is not start at 1MB");
        return PARTRESIZE_CHECK_FAILED;
    }
    // Compared in sectors: more than 33554431 free bytes means at least the 65536 sectors of the
    // EFI partition.
    if (r.next > r.end && r.next - r.end >= 65536) {
        printf("Free space after partition 1 (%llu) is enough for RODAVEZ part\n",
               static_cast<ull>((r.next - r.end) * 512));
        return PARTRESIZE_ROOM;
    }
    if (r.next == r.end) {
        puts("There is no free space after partition 1");
        return PARTRESIZE_NO_ROOM;
    }
    puts("The free space after partition 1 is not enough");
    return PARTRESIZE_NO_ROOM;
}

} // namespace

int partresize_open_disk(const char *device, int flags, partresize_disk *disk)
{
    disk->size = cli_sysfs_disk_size(device);
    disk->fd = -1;
    disk->table = nullptr;
    disk->img = nullptr;
    if (disk->size == 0) {
        printf("Failed to get disk size of %s\n", device);
        return 1;
    }
    if ((flags & O_ACCMODE) == O_RDWR) {
        disk->fd = cli_open_writer(device);
        if (disk->fd < 0)
            return 1;
    } else {
        disk->fd = open(device, flags | O_CLOEXEC);
        if (disk->fd < 0) {
            printf("Failed to open %s\n", device);
            return 1;
        }
    }
    disk->table = static_cast<tarn_table *>(calloc(1, sizeof(tarn_table)));
    disk->img = static_cast<tarn_gpt_image *>(calloc(1, sizeof(tarn_gpt_image)));
    if (disk->table == nullptr || disk->img == nullptr) {
        partresize_close_disk(disk);
        return 1;
    }
    errno = 0;
    tarn_table_read(disk->fd, disk->size, disk->table);
    disk->read_errno = errno;
    disk->read_len = static_cast<ssize_t>(disk->table->head_len);
    memcpy(disk->img, &disk->table->head, sizeof(*disk->img));
    return 0;
}

void partresize_close_disk(partresize_disk *disk)
{
    free(disk->img);
    disk->img = nullptr;
    free(disk->table);
    disk->table = nullptr;
    if (disk->fd >= 0)
        close(disk->fd);
    disk->fd = -1;
}

int partresize_check_room(const char *device)
{
    partresize_disk disk;
    if (partresize_open_disk(device, O_RDONLY, &disk) != 0)
        return PARTRESIZE_CHECK_FAILED;
    int gpt = disk.table->style;
    if (partresize_refuse_table(device, &disk) != 0) {
        partresize_close_disk(&disk);
        return PARTRESIZE_CHECK_FAILED;
    }
    // Room is only reckoned from a table that can be trusted: a damaged or wrapped entry would
    // make any answer up.
    const char *problem = gpt ? tarn_gpt_layout_problem(disk.img, disk.size / 512) : nullptr;
    if (problem != nullptr) {
        printf("###[FAIL] The primary GPT is not valid (%s)\n", problem);
        partresize_close_disk(&disk);
        return PARTRESIZE_CHECK_FAILED;
    }
    part1_room r = gpt ? gpt_room(disk.img) : mbr_room(&disk.img->ProtectiveMbr, disk.size / 512);
    int rc = r.ok ? judge_room(r, disk.size, gpt) : PARTRESIZE_CHECK_FAILED;
    partresize_close_disk(&disk);
    return rc;
}

int partresize_check_boot_area(const char *device)
{
    partresize_disk disk;
    if (partresize_open_disk(device, O_RDONLY, &disk) != 0)
        return 1;
    char why[256];
    int rc = 1;
    if (disk.read_len != static_cast<ssize_t>(sizeof(tarn_gpt_image)))
        printf("Failed to read partition table %d err:%d\n", static_cast<int>(disk.read_len), disk.read_errno);
    else if (tarn_table_stage1_problem(disk.table, why, sizeof(why)) != 0)
        printf("###[FAIL] The boot code cannot be written in front of partition 1 of %s: %s\n", device, why);
    else {
        printf("Sectors %d to 2047 of %s are free for the boot code\n", disk.table->style ? 34 : 1, device);
        rc = 0;
    }
    partresize_close_disk(&disk);
    return rc;
}

int partresize_check_backup_in_use(const char *device)
{
    partresize_disk disk;
    if (partresize_open_disk(device, O_RDONLY, &disk) != 0)
        return 1;
    const tarn_table *t = disk.table;
    int rc = 1;
    if (disk.read_len != static_cast<ssize_t>(sizeof(tarn_gpt_image)))
        printf("Failed to read partition table %d err:%d\n", static_cast<int>(disk.read_len), disk.read_errno);
    else if (!t->style)
        printf("%s has no GPT\n", device);
    else if (t->from_backup) {
        printf("The primary GPT of %s is damaged (%s); its valid backup stands in for it\n", device,
               t->primary_problem);
        rc = 0;
    } else if (t->usable)
        printf("The primary GPT of %s is valid; its backup is not used\n", device);
    else
        printf("%s has no valid GPT (primary: %s; backup: %s)\n", device, t->primary_problem,
               t->backup_problem ? t->backup_problem : "valid, but not the primary's backup");
    partresize_close_disk(&disk);
    return rc;
}

int partresize_main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        printf("usage: partresize -c/-f /dev/sdb\n");
        // 1 would be the answer "there is room" of -c.
        return argc >= 2 && strcmp(argv[1], "-c") == 0 ? PARTRESIZE_CHECK_FAILED : 1;
    }
    const char *mode = argv[1];
    const char *device = argv[2];
    if (strcmp(mode, "-t") == 0)
        return partresize_table_style(device);
    if (strcmp(mode, "-c") == 0)
        return partresize_check_room(device);
    if (strcmp(mode, "-g") == 0)
        return partresize_check_boot_area(device);
    if (strcmp(mode, "-b") == 0)
        return partresize_check_backup_in_use(device);
    if (strcmp(mode, "-p") != 0 && strcmp(mode, "-s") != 0)
        return 1;
    uint64_t sector = 0;
    if (argc != 4 || cli_parse_sector(argv[3], &sector) != 0) {
        printf("usage: partresize -c/-f /dev/sdb\n");
        return 1;
    }
    if (strcmp(mode, "-p") == 0)
        return partresize_add_efi_part(device, sector);
    return partresize_secure_boot_off(device, sector);
}
