#pragma once
// What the user sees of this init: lines on the console, and, when the ISO cannot be given to
// its system, the reason and a way back to the Tarnwick menu instead of a failure shell.
#include <string>

#include "refusals.h"

// Makes sure descriptors 0 to 2 reach the console (after /dev is mounted).
void live_console_open();

void live_say(const std::string &line);

// Shows why the live system cannot start and what to do, waits for Enter (at most timeout_s
// seconds) and restarts the machine, which brings the Tarnwick menu back. Does not return.
[[noreturn]] void live_back_to_menu(const std::string &why, live_refusal kind, int timeout_s);
