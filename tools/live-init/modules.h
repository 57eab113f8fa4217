#pragma once
// Kernel modules of the distribution's initramfs (already unpacked in the root file system when
// this init runs), loaded as its own init would load them later: the storage drivers of the
// devices present, by their modalias, and loop and device-mapper by name.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct live_modules {
  std::string dir;                                            // /lib/modules/<release>
  std::map<std::string, std::vector<std::string>> deps;       // name -> path, then its dependencies
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> aliases;  // bus -> (pattern, name)
  std::set<std::string> done;                                 // names loaded or found loaded
  std::set<std::string> seen_aliases;                         // device modaliases already matched
};

// Reads modules.dep and modules.alias of the running kernel's release. False (with *err) when
// the initramfs holds no module tree for it; then only built-in drivers are there.
bool live_modules_index(live_modules *mods, std::string *err);

// Loads one module by name ("loop", "dm_mod"; '-' and '_' alike) after its dependencies.
// True when it is loaded now or was already.
bool live_modules_load(live_modules *mods, const std::string &name, std::string *err);

// Loads the storage drivers (disk controllers, USB storage, SCSI disks, virtio, NVMe, MMC) that
// match devices present and not yet matched; returns how many modules were loaded.
int live_modules_coldplug(live_modules *mods);
