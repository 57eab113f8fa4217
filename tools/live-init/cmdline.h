#pragma once
// The kernel command line as the kernel itself splits it: words separated by blanks, double
// quotes group blanks into a word and are not part of it.
#include <string>
#include <vector>

std::vector<std::string> live_cmdline_words(const std::string &text);

// The value of the last word "name=value"; false when there is none.
bool live_cmdline_value(const std::vector<std::string> &words, const std::string &name,
                        std::string *value);

// Parses the data partition's identity as GRUB prints an exFAT volume serial ("1a2b-3c4d").
bool live_parse_serial(const std::string &text, unsigned *serial);
