/*
 * Splits the kernel command line into words, finds a name's value among them and reads a volume
 * serial from such a value. The three functions share no state; the result of each can be fed to
 * the next.
 */
#include "cmdline.h"

std::vector<std::string> live_cmdline_words(const std::string &text) {
  std::vector<std::string> words;
  std::string cur;
  bool quoted = false, any = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      // Set by a quote too, so a bare pair of quotes still gives an empty word.
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\n')) {
      if (any) words.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) words.push_back(cur);
  return words;
}

bool live_cmdline_value(const std::vector<std::string> &words, const std::string &name,
                        std::string *value) {
  bool found = false;
  for (const std::string &w : words) {
    if (w.size() > name.size() && w.compare(0, name.size(), name) == 0 && w[name.size()] == '=') {
      *value = w.substr(name.size() + 1);
      found = true;
    }
  }
  return found;
}

bool live_parse_serial(const std::string &text, unsigned *serial) {
  if (text.size() != 9 || text[4] != '-') return false;
  unsigned v = 0;
  for (size_t i = 0; i < 9; ++i) {
    if (i == 4) continue;
    char c = text[i];
    unsigned d;
    if (c >= '0' && c <= '9') d = unsigned(c - '0');
    else if (c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
    else return false;
    // Eight hex digits fill 32 bits exactly: "1a2b-3c4d" gives 0x1a2b3c4d.
    v = (v << 4) | d;
  }
  *serial = v;
  return true;
}
