#pragma once
// How far a file system reaches, as the file system itself declares it: a partition entry that was
// shrunk with fdisk, sfdisk or parted leaves the volume as long as it was, and whatever is written
// behind the new end of the entry lands in the volume's files. The non-destructive install writes
// the EFI partition only where no volume of partition 1 reaches.
#include <cstddef>
#include <cstdint>

// Bytes of the start of a volume that hold every signature read here (the btrfs superblock lies
// at 64 KiB).
const size_t TARN_FS_HEAD_BYTES = 69632;

struct tarn_fs_extent {
    const char *name; // "exFAT", "NTFS", "FAT12", "FAT16", "FAT32", "ext2/3/4", "XFS", "btrfs"
    uint64_t bytes;   // what the volume declares as its length (TARN_FS_LENGTH_DAMAGED below)
};

// Every file system whose signature and size fields hold together in head (the first len bytes of
// the volume; bytes past len read as absent). More than one can match (a volume made over an older
// one keeps the older one's signature); each one found goes into out, at most max. Returns the
// count found.
size_t tarn_fs_extents(const uint8_t *head, size_t len, tarn_fs_extent *out, size_t max);

// A length field that cannot be (zero, an impossible sector size, an overflow) under a signature
// that names the file system: how far the volume reaches is unknown.
const uint64_t TARN_FS_LENGTH_DAMAGED = UINT64_MAX;

// What may lie in the 32 MiB behind a partition entry whose file system cannot be measured.
struct tarn_fs_behind {
    int image_fd;     // -1: zeros only; else sectors equal to those of this EFI image (at the same
                      // place) count as empty: an earlier run that was cut short wrote them onto zeros
    int is_partition; // 1: the table names them a partition of their own already (the EFI partition
                      // of an earlier run), so they are not examined
};

// The rule the non-destructive install writes by: does the volume of a partition whose table entry
// runs from sector start (inclusive) to end (exclusive) of the open disk fd (512-byte sectors) stay
// inside its entry, so that the 32 MiB behind the entry can be written without touching it? Yes (0)
// when every file system found at start declares a length that ends at or before end, or when none
// is found and the 32 MiB from end on are empty as behind says. Otherwise 1 (also for a file system
// whose length field is damaged). what receives the account either way: the file system and its
// length, or what could not be read.
int tarn_fs_fits_entry(int fd, uint64_t start, uint64_t end, const tarn_fs_behind &behind, char *what,
                       size_t what_len);
