#pragma once
// A persistence file beside the ISO (tarnwick.persist=, made by tarnwick-install persist or the
// installer window), given to the live system read-write: as /dev/loop1, or, for systems whose
// scan for persistence looks at no loop device (live-boot, casper: tarnwick.persist.dm=1), as the
// device-mapper device tarnwick-persist alone, so that no second device shows the same file
// system.
#include "data_volume.h"
#include "modules.h"

#include <string>

// Maps the file path of the data partition vol. On success *said tells where it went; on
// failure returns false with *err.
bool live_map_persistence(const live_volume &vol, const live_data_id &id, const std::string &path,
                          bool as_mapper, live_modules *mods, bool have_modules, std::string *said,
                          std::string *err);
