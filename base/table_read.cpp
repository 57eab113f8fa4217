// Reading a disk's table. On GPT the primary and the backup are both checked; when the primary is
// damaged an intact backup stands in for it, as the UEFI specification prescribes.
#include <cstring>

#include "disk_io.h"
#include "tables.h"

void tarn_gpt_primary_from_backup(const tarn_gpt_header *backup, const tarn_gpt_entry entries[128],
                                  const tarn_mbr_sector *mbr, tarn_gpt_image *img)
{
    memcpy(&img->ProtectiveMbr, mbr, sizeof(img->ProtectiveMbr));
    memcpy(&img->Head, backup, sizeof(img->Head));
    // EfiStartLBA names a header's own place, so the backup's value becomes the rebuilt primary's
    // pointer to its backup.
    img->Head.EfiBackupLBA = backup->EfiStartLBA;
    img->Head.EfiStartLBA = 1;
    img->Head.PartTblStartLBA = 2;
    memcpy(img->Entries, entries, sizeof(img->Entries));
    // Sealing comes last because the header CRC covers the three places changed above.
    tarn_gpt_header_seal(&img->Head);
}

int tarn_table_read(int fd, uint64_t disk_bytes, tarn_table *t)
{
    memset(t, 0, sizeof(*t));
    if (disk_bytes == 0)
        disk_bytes = tarn_fd_size(fd);
    ssize_t n = tarn_pread_full(fd, &t->head, sizeof(t->head), 0);
    t->head_len = n > 0 ? static_cast<size_t>(n) : 0;
    if (t->head_len != sizeof(t->head)) {
        // After a short or failed read the rest of the image is zeroed, so no undefined bytes stay
        // behind head_len. Style and usable are still 0 from the memset.
        memset(reinterpret_cast<uint8_t *>(&t->head) + t->head_len, 0, sizeof(t->head) - t->head_len);
        return 1;
    }
    t->style = tarn_table_is_gpt(&t->head) ? 1 : 0;
    if (!t->style)
        return 0;

    uint64_t disk_sectors = disk_bytes / 512;
    t->primary_problem = tarn_gpt_header_problem(&t->head.Head, t->head.Entries, 1, 2);
    // The last sector is the default place. The primary's own pointer replaces it only when that
    // header is intact and the pointer lies on the disk.
    uint64_t backup_lba = disk_sectors > 0 ? disk_sectors - 1 : 0;
    if (!t->primary_problem && t->head.Head.EfiBackupLBA < disk_sectors)
        backup_lba = t->head.Head.EfiBackupLBA;
    t->backup_lba = backup_lba;
    // The tail begins 32 sectors before the backup header. At 67 that is LBA 35, behind the 34
    // sectors of the primary image; the limit also keeps the subtraction from wrapping below zero.
    if (backup_lba < 67) {
        t->backup_problem = "disk too small for a backup table";
    } else if (tarn_pread_full(fd, &t->tail, sizeof(t->tail), (backup_lba - 32) * 512) !=
               static_cast<ssize_t>(sizeof(t->tail))) {
        t->backup_problem = "backup table cannot be read";
    } else {
        t->backup_problem = tarn_gpt_header_problem(&t->tail.Head, t->tail.Entries, backup_lba, backup_lba - 32);
        // This is taken before the pair check, which can set backup_problem again for a backup
        // that is intact by itself.
        t->backup_alone_ok = t->backup_problem == nullptr;
        if (t->backup_alone_ok && !t->primary_problem)
            t->backup_problem = tarn_gpt_pair_problem(&t->head.Head, &t->tail.Head, backup_lba);
    }

    // An intact primary wins whatever the backup's state. With neither copy intact, usable stays 0
    // while the return value is still 0, so callers must look at usable.
    if (!t->primary_problem) {
        memcpy(&t->table, &t->head, sizeof(t->table));
        t->usable = 1;
    } else if (t->backup_alone_ok) {
        tarn_gpt_primary_from_backup(&t->tail.Head, t->tail.Entries, &t->head.ProtectiveMbr, &t->table);
        t->usable = 1;
        t->from_backup = 1;
    }
    return 0;
}
