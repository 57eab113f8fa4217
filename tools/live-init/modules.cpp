/*
 * Indexes the modules.dep and modules.alias files of the running kernel, then loads modules from
 * them with finit_module. live_modules_index must run first, because loading by name and
 * coldplugging both work from the maps it fills in live_modules. Both end in load_one, which
 * brings in the dependencies first and records each success in done, so later calls skip it.
 */
#include "modules.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// finit_module's flag for a module file the kernel decompresses itself.
constexpr int kModuleCompressedFile = 4;
constexpr int kMaxDepth = 32;

// Paths, file names and plain names all come down to one map key: "kernel/drivers/md/dm-mod.ko.xz"
// and "dm-mod" both give "dm_mod".
std::string module_name(std::string path) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) path = path.substr(slash + 1);
  size_t dot = path.find(".ko");
  if (dot != std::string::npos) path = path.substr(0, dot);
  for (char &c : path) {
    if (c == '-') c = '_';
  }
  return path;
}

// Drivers worth loading before the distribution's own init: those that make disks appear.
bool storage_driver(const std::string &path) {
  static const char *const dirs[] = {"/drivers/ata/", "/drivers/scsi/", "/drivers/usb/host/",
                                     "/drivers/usb/storage/", "/drivers/block/", "/drivers/nvme/",
                                     "/drivers/mmc/", "/drivers/virtio/", "/drivers/ufs/",
                                     "/drivers/message/", "/drivers/pci/controller/"};
  for (const char *d : dirs) {
    if (path.find(d) != std::string::npos) return true;
  }
  return false;
}

// A name enters done after the kernel has taken it, so a module that failed is tried again when it
// is next asked for.
bool load_one(live_modules *mods, const std::string &name, int depth, std::string *err) {
  if (mods->done.count(name)) return true;
  auto it = mods->deps.find(name);
  if (it == mods->deps.end()) {
    *err = "the module " + name + " is not in the initramfs";
    return false;
  }
  // Modules in a circle are not yet in done while they wait for each other, so this limit is what
  // ends the recursion.
  if (depth > kMaxDepth) {
    *err = "the dependencies of " + name + " go in a circle";
    return false;
  }
  // Entry 0 is the module's own path: with three entries the loop below loads 2, then 1, and
  // stops.
  const std::vector<std::string> &list = it->second;
  // modules.dep lists every dependency, the deepest last.
  for (size_t i = list.size(); i-- > 1;) {
    if (!load_one(mods, module_name(list[i]), depth + 1, err)) return false;
  }
  std::string path = list[0][0] == '/' ? list[0] : mods->dir + "/" + list[0];
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  bool compressed = path.size() > 3 && path.compare(path.size() - 3, 3, ".ko") != 0;
  long rc = syscall(SYS_finit_module, fd, "", compressed ? kModuleCompressedFile : 0);
  // Saved before close, which may overwrite errno.
  int e = errno;
  close(fd);
  // EEXIST means the module is in the kernel already, which serves as well as loading it.
  if (rc != 0 && e != EEXIST) {
    *err = "the kernel refuses the module " + name + ": " + strerror(e);
    return false;
  }
  mods->done.insert(name);
  return true;
}

} // namespace

bool live_modules_index(live_modules *mods, std::string *err) {
  struct utsname u;
  if (uname(&u) != 0) {
    *err = "uname fails";
    return false;
  }
  mods->dir = std::string("/lib/modules/") + u.release;
  std::ifstream dep(mods->dir + "/modules.dep");
  if (!dep) {
    *err = "the initramfs has no " + mods->dir + "/modules.dep";
    return false;
  }
  std::string line;
  while (std::getline(dep, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::vector<std::string> list{line.substr(0, colon)};
    std::istringstream rest(line.substr(colon + 1));
    std::string d;
    while (rest >> d) list.push_back(d);
    mods->deps[module_name(list[0])] = list;
  }
  // A missing modules.alias is no failure: the loop ends at once, coldplugging then matches
  // nothing, and loading by name still works.
  std::ifstream alias(mods->dir + "/modules.alias");
  while (std::getline(alias, line)) {
    std::istringstream words(line);
    std::string kw, pattern, name;
    if (!(words >> kw >> pattern >> name) || kw != "alias") continue;
    // The text before the colon, such as "pci" or "usb", becomes the group key. Aliases without a
    // colon name no bus and are left out.
    size_t colon = pattern.find(':');
    if (colon == std::string::npos) continue;
    mods->aliases[pattern.substr(0, colon)].push_back({pattern, module_name(name)});
  }
  return true;
}

bool live_modules_load(live_modules *mods, const std::string &name, std::string *err) {
  return load_one(mods, module_name(name), 0, err);
}

// May be called again when newly loaded drivers have made more devices appear, since modaliases
// seen earlier are skipped. The count leaves out modules loaded merely as dependencies.
int live_modules_coldplug(live_modules *mods) {
  int loaded = 0;
  DIR *buses = opendir("/sys/bus");
  if (!buses) return 0;
  while (struct dirent *b = readdir(buses)) {
    if (b->d_name[0] == '.') continue;
    std::string devdir = std::string("/sys/bus/") + b->d_name + "/devices";
    DIR *devs = opendir(devdir.c_str());
    if (!devs) continue;
    while (struct dirent *d = readdir(devs)) {
      if (d->d_name[0] == '.') continue;
      std::ifstream f(devdir + "/" + d->d_name + "/modalias");
      std::string alias;
      // The insert both tests and records the modalias, so ten equal devices cost one search.
      if (!std::getline(f, alias) || alias.empty() || !mods->seen_aliases.insert(alias).second)
        continue;
      auto group = mods->aliases.find(alias.substr(0, alias.find(':')));
      if (group == mods->aliases.end()) continue;
      // Several patterns can fit one device, so the search goes on after a match.
      for (const auto &[pattern, name] : group->second) {
        if (mods->done.count(name) || fnmatch(pattern.c_str(), alias.c_str(), 0) != 0) continue;
        auto it = mods->deps.find(name);
        if (it == mods->deps.end() || !storage_driver(it->second[0])) continue;
        // One driver that fails must not keep the others from loading, so its message is dropped.
        std::string ignored;
        if (load_one(mods, name, 0, &ignored)) ++loaded;
      }
    }
    closedir(devs);
  }
  closedir(buses);
  return loaded;
}
