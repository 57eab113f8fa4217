// Prints where a file lies on an NTFS volume, through the reader the live add-on boots with:
// one "offset length" line (bytes) per piece. For the live tests, which check the pieces against
// the file's bytes and count them.
//   ntfs_extents_tool DEVICE_OR_IMAGE /PATH/ON/VOLUME
#include "disk_io.h"
#include "ntfs_locate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: ntfs_extents_tool DEVICE_OR_IMAGE /PATH/ON/VOLUME\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  tarn_ntfs::ntfs_volume vol;
  std::vector<tarn_ntfs::ntfs_extent> pieces;
  uint64_t size = 0;
  std::string why;
  int rc = 0;
  if (!tarn_ntfs::ntfs_volume_open(&vol, fd, tarn_fd_size(fd), &why) ||
      !tarn_ntfs::ntfs_locate_file(vol, argv[2], 4096, &pieces, &size, &why)) {
    fprintf(stderr, "%s: %s\n", argv[1], why.c_str());
    rc = 1;
  }
  for (const auto &p : pieces)
    printf("%llu %llu\n", (unsigned long long)p.offset, (unsigned long long)p.length);
  close(fd);
  return rc;
}
