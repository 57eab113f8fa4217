#include "mapping.h"

#include "devnodes.h"

#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Takes the control device's number from sysfs, so no name in /dev is needed. The caller closes
// the descriptor.
int open_misc(const char *name, std::string *err) {
  dev_t dev;
  if (!live_sysfs_devnum(std::string("/sys/class/misc/") + name + "/dev", &dev)) {
    *err = std::string("the kernel offers no ") + name;
    return -1;
  }
  return live_open_devnum(dev, true, O_RDWR, err);
}

// The kernel writes its answer into the same buffer; live_map_linear reads the new device's number
// from there after the create call.
bool dm_call(int ctl, unsigned long cmd, std::vector<unsigned char> *buf, std::string *err,
             const char *what) {
  auto *io = reinterpret_cast<dm_ioctl *>(buf->data());
  if (ioctl(ctl, cmd, io) != 0) {
    *err = std::string("device-mapper refuses ") + what + ": " + strerror(errno);
    return false;
  }
  return true;
}

std::vector<unsigned char> dm_request(const char *name, size_t payload) {
  std::vector<unsigned char> buf(sizeof(dm_ioctl) + payload + 16384, 0);
  auto *io = reinterpret_cast<dm_ioctl *>(buf.data());
  io->version[0] = DM_VERSION_MAJOR;
  io->version[1] = 0;
  io->version[2] = 0;
  io->data_size = uint32_t(buf.size());
  io->data_start = sizeof(dm_ioctl);
  strncpy(io->name, name, sizeof io->name - 1);
  return buf;
}

} // namespace

bool live_map_loop(int backing_fd, unsigned long long offset, unsigned long long size,
                   std::string *err) {
  return live_map_loop_at(kLiveMediumLoop, backing_fd, offset, size, false, err);
}

bool live_map_loop_at(int index, int backing_fd, unsigned long long offset, unsigned long long size,
                      bool writable, std::string *err) {
  int ctl = open_misc("loop-control", err);
  if (ctl < 0) return false;
  // Makes sure the device exists (an error only tells that it did already).
  ioctl(ctl, LOOP_CTL_ADD, index);
  close(ctl);
  std::string name = "loop" + std::to_string(index);
  dev_t dev;
  if (!live_sysfs_devnum("/sys/class/block/" + name + "/dev", &dev)) {
    *err = "the kernel made no " + name;
    return false;
  }
  // the kernel makes a loop device read-only unless it is opened for writing as it is set up
  int fd = live_open_devnum(dev, false, writable ? O_RDWR : O_RDONLY, err);
  if (fd < 0) return false;
  loop_config cfg;
  memset(&cfg, 0, sizeof cfg);
  cfg.fd = uint32_t(backing_fd);
  cfg.info.lo_offset = offset;
  cfg.info.lo_sizelimit = size;
  cfg.info.lo_flags = writable ? 0 : LO_FLAGS_READ_ONLY;
  strncpy(reinterpret_cast<char *>(cfg.info.lo_file_name), writable ? "tarnwick-persist" : "tarnwick-iso",
          LO_NAME_SIZE - 1);
  bool ok = ioctl(fd, LOOP_CONFIGURE, &cfg) == 0;
  if (!ok && (errno == EINVAL || errno == ENOTTY)) {
    // kernels before 5.8: the two-step form
    ok = ioctl(fd, LOOP_SET_FD, backing_fd) == 0;
    if (ok && ioctl(fd, LOOP_SET_STATUS64, &cfg.info) != 0) {
      int e = errno;
      ioctl(fd, LOOP_CLR_FD, 0);
      errno = e;
      ok = false;
    }
  }
  if (!ok) *err = name + " cannot be set up: " + strerror(errno);
  close(fd);
  return ok;
}

bool live_map_linear(dev_t backing, const std::vector<tarn_exfat::exfat_extent> &ranges,
                     dev_t *mapped, std::string *err) {
  return live_map_linear_named("tarnwick-iso", backing, ranges, false, mapped, err);
}

bool live_map_linear_named(const char *name, dev_t backing,
                           const std::vector<tarn_exfat::exfat_extent> &ranges, bool writable,
                           dev_t *mapped, std::string *err) {
  int ctl = open_misc("device-mapper", err);
  if (ctl < 0) return false;
  std::string dm = name;
  auto create = dm_request(name, 0);
  if (!dm_call(ctl, DM_DEV_CREATE, &create, err, ("to create " + dm).c_str())) {
    close(ctl);
    return false;
  }
  *mapped = dev_t(reinterpret_cast<dm_ioctl *>(create.data())->dev);

  // The table: one dm_target_spec per range, each followed by its parameters.
  std::vector<unsigned char> table;
  unsigned long long start = 0;
  for (const auto &r : ranges) {
    unsigned long long sectors = (r.length + 511) / 512;
    std::string params = std::to_string(major(backing)) + ":" + std::to_string(minor(backing)) +
                         " " + std::to_string(r.offset / 512);
    size_t len = sizeof(dm_target_spec) + params.size() + 1;
    len = (len + 7) & ~size_t(7);
    size_t at = table.size();
    table.resize(at + len, 0);
    dm_target_spec spec;
    memset(&spec, 0, sizeof spec);
    spec.sector_start = start;
    spec.length = sectors;
    spec.next = uint32_t(len);
    strncpy(spec.target_type, "linear", sizeof spec.target_type - 1);
    memcpy(&table[at], &spec, sizeof spec);
    memcpy(&table[at + sizeof spec], params.c_str(), params.size() + 1);
    start += sectors;
  }
  auto load = dm_request(name, table.size());
  auto *io = reinterpret_cast<dm_ioctl *>(load.data());
  io->target_count = uint32_t(ranges.size());
  io->flags = writable ? 0 : DM_READONLY_FLAG;
  memcpy(load.data() + sizeof(dm_ioctl), table.data(), table.size());
  bool ok = dm_call(ctl, DM_TABLE_LOAD, &load, err, ("the table of " + dm).c_str());
  if (ok) {
    auto resume = dm_request(name, 0);
    ok = dm_call(ctl, DM_DEV_SUSPEND, &resume, err, ("to start " + dm).c_str());
  }
  if (!ok) {
    auto remove = dm_request(name, 0);
    std::string ignored;
    dm_call(ctl, DM_DEV_REMOVE, &remove, &ignored, ("to remove " + dm).c_str());
  }
  close(ctl);
  return ok;
}
