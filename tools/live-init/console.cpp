#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <string>

void live_console_open() {
  if (fcntl(2, F_GETFD) != -1 && fcntl(0, F_GETFD) != -1) return;
  int fd = open("/dev/console", O_RDWR | O_NOCTTY);
  if (fd < 0) return;
  for (int i = 0; i < 3; ++i) {
    if (fcntl(i, F_GETFD) == -1) dup2(fd, i);
  }
  if (fd > 2) close(fd);
}

void live_say(const std::string &line) {
  std::string text = "Tarnwick: " + line + "\n";
  ssize_t ignored = write(2, text.data(), text.size());
  (void)ignored;
}

void live_back_to_menu(const std::string &why, const std::string &advice, int timeout_s) {
  live_say("");
  live_say("This live system cannot be started from its ISO file:");
  live_say("  " + why);
  if (!advice.empty()) live_say("  " + advice);
  live_say("Press Enter to return to the Tarnwick menu (it returns by itself in " +
           std::to_string(timeout_s) + " seconds).");
  struct pollfd p = {0, POLLIN, 0};
  poll(&p, 1, timeout_s * 1000);
  sync();
  reboot(RB_AUTOBOOT);
  // Not PID 1 or not allowed: nothing sensible is left but to stop here.
  for (;;) pause();
}
