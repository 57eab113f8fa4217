#include "persist.h"

#include "devnodes.h"
#include "mapping.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxPieces = 4096;

bool have_mapper(live_modules *mods, bool have_modules, std::string *err) {
  if (access("/sys/class/misc/device-mapper", F_OK) == 0) return true;
  if (have_modules && live_modules_load(mods, "dm_mod", err)) return true;
  if (err->empty()) *err = "the kernel has no device-mapper";
  return false;
}

} // namespace

bool live_map_persistence(const live_volume &vol, const live_data_id &id, const std::string &path,
                          bool as_mapper, live_modules *mods, bool have_modules, std::string *said,
                          std::string *err) {
  std::vector<tarn_exfat::exfat_extent> pieces;
  uint64_t size = 0;
  if (!live_locate_file(vol, id, path, kMaxPieces, &pieces, &size, err)) return false;
  if (size % 512 != 0 || size < (1u << 20)) {
    *err = path + " is not a persistence file of whole sectors (" + std::to_string(size) + " bytes)";
    return false;
  }
  std::string where = std::to_string(pieces.size()) + (pieces.size() == 1 ? " piece" : " pieces");
  std::string why;
  if (as_mapper || pieces.size() > 1) {
    if (!have_mapper(mods, have_modules, &why)) {
      *err = path + " needs device-mapper, and " + why;
      return false;
    }
    dev_t mapped;
    if (!live_map_linear_named("tarnwick-persist", vol.dev, pieces, true, &mapped, &why)) {
      *err = path + " cannot be mapped: " + why;
      return false;
    }
    if (as_mapper) {
      *said = path + " (" + where + ") is /dev/mapper/tarnwick-persist";
      return true;
    }
    int fd = live_open_devnum(mapped, false, O_RDWR, &why);
    bool ok = fd >= 0 && live_map_loop_at(kLivePersistLoop, fd, 0, size, true, &why);
    if (fd >= 0) close(fd);
    if (!ok) {
      *err = path + " cannot be made /dev/loop1: " + why;
      return false;
    }
  } else {
    int fd = live_open_devnum(vol.dev, false, O_RDWR, &why);
    bool ok = fd >= 0 && live_map_loop_at(kLivePersistLoop, fd, pieces[0].offset, size, true, &why);
    if (fd >= 0) close(fd);
    if (!ok) {
      *err = path + " cannot be made /dev/loop1: " + why;
      return false;
    }
  }
  *said = path + " (" + where + ") is /dev/loop" + std::to_string(kLivePersistLoop);
  return true;
}
