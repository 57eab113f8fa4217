#include "volume_scan.h"

#include "data_volume.h"
#include "devnodes.h"
#include "disk_io.h"
#include "exfat_locate.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>

namespace {

// Compares prefixes, so "loop" covers "loop0" and "loop12".
bool skipped(const std::string &name) {
  static const char *const prefixes[] = {"loop", "ram", "zram", "dm-", "fd", "sr", "md", "nbd"};
  for (const char *p : prefixes) {
    if (name.compare(0, std::string(p).size(), p) == 0) return true;
  }
  return false;
}

} // namespace

std::vector<live_volume> live_find_volumes(const live_data_id &id) {
  std::vector<live_volume> found;
  DIR *d = opendir("/sys/class/block");
  if (!d) return found;
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name[0] == '.' || skipped(name)) continue;
    std::string sys = "/sys/class/block/" + name;
    unsigned long long sectors = 0;
    std::ifstream size_file(sys + "/size");
    if (!(size_file >> sectors) || sectors < 64) continue;
    dev_t dev;
    if (!live_sysfs_devnum(sys + "/dev", &dev)) continue;
    std::string err;
    int fd = live_open_devnum(dev, false, O_RDONLY, &err);
    if (fd < 0) continue;
    uint8_t sector[512];
    if (tarn_pread_full(fd, sector, sizeof sector, 0) == ssize_t(sizeof sector) &&
        live_data_id_matches(sector, id)) {
      found.push_back({name, dev, fd, sectors * 512});
    } else {
      close(fd);
    }
  }
  closedir(d);
  return found;
}
