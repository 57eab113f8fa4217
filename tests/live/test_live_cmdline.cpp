// The live add-on's reading of the kernel command line: the words as the kernel splits them, the
// values it takes (the last one wins, as for the kernel), and the data partition's serial, which
// must be exactly what GRUB prints for an exFAT volume.
#include "cmdline.h"
#include "data_volume.h"

#include <gtest/gtest.h>

namespace {

struct ValueCase {
  const char *name;
  const char *cmdline;
  const char *key;
  bool found;
  const char *value;
};

TEST(LiveCmdline, ValuesOfWords) {
  const ValueCase cases[] = {
      {"plain", "boot=live tarnwick.iso=/a.iso quiet", "tarnwick.iso", true, "/a.iso"},
      {"quoted whole word, as GRUB writes a blank", "x \"tarnwick.iso=/Live System.ISO\" y",
       "tarnwick.iso", true, "/Live System.ISO"},
      {"quoted value", "tarnwick.iso=\"/my isos/a b.iso\"", "tarnwick.iso", true, "/my isos/a b.iso"},
      {"the last one counts", "tarnwick.iso=/a.iso tarnwick.iso=/b.iso", "tarnwick.iso", true, "/b.iso"},
      {"a longer key is another key", "tarnwick.isox=/a.iso", "tarnwick.iso", false, ""},
      {"no value", "tarnwick.iso", "tarnwick.iso", false, ""},
      {"empty value (refused later as a path)", "tarnwick.iso=", "tarnwick.iso", true, ""},
      {"tabs and line end", "a\ttarnwick.data=1a2b-3c4d\n", "tarnwick.data", true, "1a2b-3c4d"},
      {"UTF-8 kept as bytes", "tarnwick.iso=/Gr\xc3\xbcn.iso", "tarnwick.iso", true, "/Gr\xc3\xbcn.iso"},
      {"unclosed quote runs to the end", "tarnwick.iso=\"/a b.iso", "tarnwick.iso", true, "/a b.iso"},
  };
  for (const ValueCase &c : cases) {
    std::string value;
    bool found = live_cmdline_value(live_cmdline_words(c.cmdline), c.key, &value);
    EXPECT_EQ(found, c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(value, c.value) << c.name;
    }
  }
}

TEST(LiveCmdline, SerialAsGrubPrintsIt) {
  const struct {
    const char *text;
    bool ok;
    unsigned serial;
  } cases[] = {
      {"1a2b-3c4d", true, 0x1a2b3c4d}, {"A73B-B460", true, 0xa73bb460}, {"0000-0000", true, 0},
      {"1a2b3c4d", false, 0},          {"1a2b-3c4", false, 0},           {"1a2b-3c4dd", false, 0},
      {"1a2g-3c4d", false, 0},         {"1a2b 3c4d", false, 0},          {"", false, 0},
      {"-1a2-3c4d", false, 0},
  };
  for (const auto &c : cases) {
    unsigned serial = 7;
    EXPECT_EQ(live_parse_serial(c.text, &serial), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(serial, c.serial) << c.text;
    }
  }
}

// tarnwick.data= names an exFAT volume as "1a2b-3c4d" and an NTFS one as 16 hex digits, both as
// GRUB's probe --fs-uuid prints them; the text for messages is the same form again.
TEST(LiveCmdline, DataPartitionOfEitherFileSystem) {
  const struct {
    const char *text;
    bool ok;
    bool ntfs;
    unsigned long long serial;
  } cases[] = {
      {"1a2b-3c4d", true, false, 0x1a2b3c4dull},       {"0123456789abcdef", true, true, 0x0123456789abcdefull},
      {"FFFFFFFFFFFFFFFF", true, true, ~0ull},         {"0123456789abcde", false, false, 0},
      {"0123456789abcdef0", false, false, 0},           {"0123456789abcdeg", false, false, 0},
      {"01234567-89abcdef", false, false, 0},           {"", false, false, 0},
  };
  for (const auto &c : cases) {
    live_data_id id;
    EXPECT_EQ(live_parse_data_id(c.text, &id), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(id.ntfs, c.ntfs) << c.text;
    EXPECT_EQ(id.serial, c.serial) << c.text;
    std::string lower = c.text;
    for (char &ch : lower) ch = char(tolower(ch));
    EXPECT_EQ(live_data_id_text(id), lower) << c.text;
  }
}

} // namespace
