// tarnwick-live-init: started by the kernel of a live ISO booted from a Tarnwick disk
// (rdinit=/tarnwick/init) before the distribution's own /init, whose initramfs has no exFAT
// driver. It finds the data partition by its volume serial (tarnwick.data=), finds the ISO file on
// it (tarnwick.iso=, a path on that partition) with its own read-only exFAT reader, makes its bytes
// the read-only block device /dev/loop0 (through device-mapper first when the file lies in pieces)
// and hands over to /init, whose live scan the menu pointed at /dev/loop0.
#include "cmdline.h"
#include "console.h"
#include "data_volume.h"
#include "devnodes.h"
#include "mapping.h"
#include "modules.h"
#include "persist.h"
#include "volume_scan.h"

#include "exfat_locate.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>

namespace {

// More pieces than this are refused: a table that long means a badly fragmented partition,
// and each piece is one line of the device-mapper table.
constexpr size_t kMaxPieces = 4096;
constexpr int kWaitForDiskSeconds = 30;
constexpr int kMenuTimeoutSeconds = 60;

const char *const kMounts[][3] = {{"proc", "/proc", "proc"},
                                  {"sysfs", "/sys", "sysfs"},
                                  {"devtmpfs", "/dev", "devtmpfs"}};

double now_s() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&t, nullptr);
}

bool mounted[3];

void mount_all() {
  for (int i = 0; i < 3; ++i) {
    mkdir(kMounts[i][1], 0755);
    mounted[i] = mount(kMounts[i][0], kMounts[i][1], kMounts[i][2], MS_NOSUID, nullptr) == 0;
  }
}

// The distribution's init mounts these itself and expects to find them empty.
void unmount_all() {
  for (int i = 2; i >= 0; --i) {
    if (mounted[i]) umount2(kMounts[i][1], MNT_DETACH);
  }
}

[[noreturn]] void exec_distribution_init(int argc, char **argv, char **envp) {
  unmount_all();
  std::vector<char *> args;
  args.push_back(const_cast<char *>("/init"));
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execve("/init", args.data(), envp);
  mount_all();
  live_console_open();
  live_back_to_menu("the ISO's initramfs has no /init to start: its initrd was not loaded, or "
                    "this is not a live system of a known kind.",
                    live_refusal::no_init, kMenuTimeoutSeconds);
}

// Loads the storage drivers and looks for the data partition until it appears or time is up.
std::vector<live_volume> wait_for_volume(live_modules *mods, bool have_modules,
                                         const live_data_id &serial) {
  double deadline = now_s() + kWaitForDiskSeconds;
  bool told = false;
  for (;;) {
    if (have_modules) live_modules_coldplug(mods);
    std::vector<live_volume> found = live_find_volumes(serial);
    if (!found.empty() || now_s() > deadline) return found;
    if (!told && now_s() > deadline - kWaitForDiskSeconds + 3) {
      live_say("waiting for the data partition " + live_data_id_text(serial) + " ...");
      told = true;
    }
    sleep_ms(250);
  }
}

int run_as_init(int argc, char **argv, char **envp) {
  mount_all();
  live_console_open();
  std::string text;
  std::getline(std::ifstream("/proc/cmdline"), text);
  std::vector<std::string> words = live_cmdline_words(text);
  std::string path, data;
  if (!live_cmdline_value(words, "tarnwick.iso", &path)) {
    live_say("no tarnwick.iso= on the kernel command line; starting the system's /init as it is.");
    exec_distribution_init(argc, argv, envp);
  }
  live_data_id serial;
  if (!live_cmdline_value(words, "tarnwick.data", &data) || !live_parse_data_id(data, &serial)) {
    live_back_to_menu("the kernel command line names no data partition (tarnwick.data=XXXX-XXXX).",
                      live_refusal::no_data_partition_named, kMenuTimeoutSeconds);
  }
  const char *fs_name = serial.ntfs ? "NTFS" : "exFAT";
  live_say("looking for " + path + " on the data partition " + live_data_id_text(serial));

  live_modules mods;
  std::string why;
  bool have_modules = live_modules_index(&mods, &why);
  if (!have_modules) live_say(why + "; only the kernel's built-in drivers are there.");

  std::vector<live_volume> found = wait_for_volume(&mods, have_modules, serial);
  if (found.empty()) {
    live_back_to_menu("the data partition " + live_data_id_text(serial) + " did not appear within " +
                          std::to_string(kWaitForDiskSeconds) + " seconds.",
                      live_refusal::data_partition_missing, kMenuTimeoutSeconds);
  }
  if (found.size() > 1) {
    live_back_to_menu(found[0].name + " and " + found[1].name + " both carry an " + fs_name +
                          " volume " + live_data_id_text(serial) + ".",
                      live_refusal::two_data_partitions, kMenuTimeoutSeconds);
  }
  const live_volume &vol = found[0];
  std::vector<tarn_exfat::exfat_extent> pieces;
  uint64_t size = 0;
  // Every piece is listed first, so that a file in too many of them is refused with its count
  // and the advice to copy it again.
  bool unreadable = false;
  if (!live_locate_file(vol, serial, path, SIZE_MAX, &pieces, &size, &why, &unreadable)) {
    live_back_to_menu("on the data partition (" + vol.name + "): " + why,
                      unreadable ? live_refusal::data_partition_damaged : live_refusal::iso_unusable,
                      kMenuTimeoutSeconds);
  }
  if (pieces.size() > kMaxPieces) {
    live_back_to_menu(path + " lies in " + std::to_string(pieces.size()) + " pieces on the data partition, more "
                          "than the " + std::to_string(kMaxPieces) + " this init can join.",
                      live_refusal::too_many_pieces, kMenuTimeoutSeconds);
  }

  if (have_modules) live_modules_load(&mods, "loop", &why);
  if (pieces.size() == 1) {
    if (!live_map_loop(vol.fd, pieces[0].offset, size, &why)) {
      live_back_to_menu("the ISO cannot be made a loop device: " + why, live_refusal::no_loop_device,
                        kMenuTimeoutSeconds);
    }
  } else {
    std::string where = path + " lies in " + std::to_string(pieces.size()) + " pieces on the data partition, and ";
    if (access("/sys/class/misc/device-mapper", F_OK) != 0 && have_modules &&
        !live_modules_load(&mods, "dm_mod", &why)) {
      live_back_to_menu(where + "this system's kernel has no device-mapper (" + why + ").",
                        live_refusal::no_device_mapper, kMenuTimeoutSeconds);
    }
    dev_t mapped;
    int fd = -1;
    if (!live_map_linear(vol.dev, pieces, &mapped, &why) ||
        (fd = live_open_devnum(mapped, false, O_RDONLY, &why)) < 0 ||
        !live_map_loop(fd, 0, size, &why)) {
      live_back_to_menu(where + "they cannot be joined: " + why, live_refusal::pieces_not_joined,
                        kMenuTimeoutSeconds);
    }
    close(fd);
  }
  live_say(path + " (" + std::to_string(size) + " bytes in " + std::to_string(pieces.size()) +
           (pieces.size() == 1 ? " piece" : " pieces") + " on " + vol.name + ") is /dev/loop" +
           std::to_string(kLiveMediumLoop) + "; starting the system's /init.");
  std::string persist, as_mapper, said;
  if (live_cmdline_value(words, "tarnwick.persist", &persist)) {
    bool mapper = live_cmdline_value(words, "tarnwick.persist.dm", &as_mapper) && as_mapper == "1";
    if (!live_map_persistence(vol, serial, persist, mapper, &mods, have_modules, &said, &why)) {
      live_back_to_menu("the persistence file cannot be used: " + why, live_refusal::persistence_unusable,
                        kMenuTimeoutSeconds);
    }
    live_say(said + ", read-write, for the system's changes.");
  }
  exec_distribution_init(argc, argv, envp);
}

} // namespace

int main(int argc, char **argv, char **envp) {
  if (getpid() == 1) {
    // Process 1 must not end: anything thrown past here would panic the kernel instead of
    // showing the reason and returning to the menu.
    try {
      return run_as_init(argc, argv, envp);
    } catch (const std::exception &e) {
      live_back_to_menu(std::string("the Tarnwick init stopped on an error: ") + e.what() + ".",
                        live_refusal::init_error, kMenuTimeoutSeconds);
    } catch (...) {
      live_back_to_menu("the Tarnwick init stopped on an error.", live_refusal::init_error, kMenuTimeoutSeconds);
    }
  }
  fprintf(stderr, "tarnwick-live-init runs only as process 1 of a live system's initramfs.\n");
  return 2;
}
