// Prints where a file lies on an exFAT or NTFS volume, through the readers the live add-on boots
// with and the add-on's own choice between them (by the volume's boot sector): one "offset length"
// line (bytes) per piece. For the live tests, which check the pieces against the file's bytes and
// count them.
//   extents_tool DEVICE_OR_IMAGE /PATH/ON/VOLUME
#include "data_volume.h"
#include "disk_io.h"
#include "ntfs_locate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: extents_tool DEVICE_OR_IMAGE /PATH/ON/VOLUME\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  live_volume vol;
  vol.name = argv[1];
  vol.dev = 0;
  vol.fd = fd;
  vol.bytes = tarn_fd_size(fd);
  uint8_t sector[512];
  uint32_t exfat_serial = 0;
  live_data_id id;
  std::vector<tarn_exfat::exfat_extent> pieces;
  uint64_t size = 0;
  std::string why;
  int rc = 0;
  if (tarn_pread_full(fd, sector, sizeof(sector), 0) != static_cast<ssize_t>(sizeof(sector))) {
    why = "its first sector cannot be read";
    rc = 1;
  } else if (tarn_exfat::exfat_boot_sector_serial(sector, &exfat_serial)) {
    id.serial = exfat_serial;
  } else if (tarn_ntfs::ntfs_boot_sector_serial(sector, &id.serial)) {
    id.ntfs = true;
  } else {
    why = "neither an exFAT nor an NTFS volume";
    rc = 1;
  }
  if (rc == 0 && !live_locate_file(vol, id, argv[2], 4096, &pieces, &size, &why))
    rc = 1;
  if (rc != 0)
    fprintf(stderr, "%s: %s\n", argv[1], why.c_str());
  for (const auto &p : pieces)
    printf("%llu %llu\n", (unsigned long long)p.offset, (unsigned long long)p.length);
  close(fd);
  return rc;
}
