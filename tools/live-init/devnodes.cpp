/*
 * Opens a device by its number alone. The number is read from a sysfs file, a node is made for it
 * just long enough to open it, and the descriptor stays valid after the node is removed.
 */
#include "devnodes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

bool live_sysfs_devnum(const std::string &dev_file, dev_t *dev) {
  std::ifstream f(dev_file);
  std::string line;
  if (!std::getline(f, line)) return false;
  unsigned maj = 0, min = 0;
  char extra = 0;
  // The extra %c catches trailing characters: "8:1" converts two fields and passes, "8:1x"
  // converts three and is refused.
  if (sscanf(line.c_str(), "%u:%u%c", &maj, &min, &extra) != 2) return false;
  *dev = makedev(maj, min);
  return true;
}

int live_open_devnum(dev_t dev, bool chr, int flags, std::string *err) {
  const char *dir = "/tarnwick/nodes";
  mkdir(dir, 0700);
  std::string node = std::string(dir) + "/" + (chr ? "c" : "b") + std::to_string(major(dev)) + "_" +
                     std::to_string(minor(dev));
  // A leftover node of this name would make mknod fail.
  unlink(node.c_str());
  if (mknod(node.c_str(), (chr ? S_IFCHR : S_IFBLK) | 0600, dev) != 0) {
    *err = "cannot make a device node: " + std::string(strerror(errno));
    return -1;
  }
  int fd = open(node.c_str(), flags | O_CLOEXEC);
  // Saved because unlink may change errno before the message is built.
  int e = errno;
  unlink(node.c_str());
  if (fd < 0) *err = "cannot open device " + std::to_string(major(dev)) + ":" +
                     std::to_string(minor(dev)) + ": " + strerror(e);
  return fd;
}
