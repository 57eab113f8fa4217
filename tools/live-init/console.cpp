#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Every console the kernel writes to (console= may name the screen and a serial port); the
// user may be looking at any of them, and /dev/console is only the last one named.
std::vector<int> consoles;

} // namespace

void live_console_open() {
  if (fcntl(2, F_GETFD) == -1 || fcntl(0, F_GETFD) == -1) {
    int fd = open("/dev/console", O_RDWR | O_NOCTTY);
    if (fd >= 0) {
      for (int i = 0; i < 3; ++i) {
        if (fcntl(i, F_GETFD) == -1) dup2(fd, i);
      }
      if (fd > 2) close(fd);
    }
  }
  std::ifstream active("/sys/class/tty/console/active");
  std::string line, name;
  std::getline(active, line);
  std::istringstream names(line);
  while (names >> name) {
    if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) continue;
    int fd = open(("/dev/" + name).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) consoles.push_back(fd);
  }
}

void live_say(const std::string &line) {
  std::string text = (line.empty() ? "" : "Tarnwick: " + line) + "\r\n";
  if (consoles.empty()) {
    ssize_t ignored = write(2, text.data(), text.size());
    (void)ignored;
  }
  for (int fd : consoles) {
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
  }
}

void live_back_to_menu(const std::string &why, live_refusal kind, int timeout_s) {
  for (const std::string &line : live_refusal_lines(why, kind, timeout_s)) live_say(line);
  std::vector<struct pollfd> wait;
  for (int fd : consoles) wait.push_back({fd, POLLIN, 0});
  if (wait.empty()) wait.push_back({0, POLLIN, 0});
  poll(wait.data(), wait.size(), timeout_s * 1000);
  sync();
  reboot(RB_AUTOBOOT);
  // Not PID 1 or not allowed: nothing sensible is left but to stop here.
  for (;;) pause();
}
