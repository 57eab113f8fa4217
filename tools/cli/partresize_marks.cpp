// partresize -s changes only a Tarnwick EFI partition. On a whole disk (a sector other than 0) the
// table must name partition 2 at that sector with the entry an install writes; and the volume
// there must be Tarnwick's own: its /grub/grub.cfg carries the version that only an install puts
// there. A disk that is not Tarnwick's is refused before anything is written.
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

} // namespace

int partresize_check_tarnwick_efi(int fd, const char *device, uint64_t sector)
{
    if (sector != 0 && check_table(fd, device, sector) != 0)
        return 1;
    return check_volume(fd, device, sector);
}
