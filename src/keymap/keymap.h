// The host's keyboard layout as clients need it to type text: for each
// character the Linux input key code and the shift level that produce it.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace keymap {

// character (one code point, UTF-8) → {Linux input key code, level}; level 0
// plain, 1 Shift, 2 third level (AltGr), 3 third level with Shift.
using CharMap = std::map<std::string, std::array<int, 2>>;

struct KeyMap {
  std::string layout = "us";
  CharMap char_map;
  std::map<std::string, std::vector<std::string>> display_layout;  // omitted when empty

  // {"layout", "charMap", "displayLayout"?}; map keys sorted.
  base::Json ToJson() const;
};

// Asks the X server (the daemon's DISPLAY, ":0" when unset) for the layout
// name and its key table. The layout never fails ("us" by default); a key
// table that cannot be read fails with "xmodmap: <cause>".
base::Result<KeyMap> Detect();

// The pieces of Detect, for tests and tools.
// Layout name from `setxkbmap -query` output ("us" when none).
std::string ParseLayout(std::string_view query_output);
// Character map from `xmodmap -pke` output.
CharMap ParseKeyTable(std::string_view pke_output);
// The character of an X keysym name, or "".
std::string SymToChar(std::string_view sym);
// Number of entries of the named-keysym table.
size_t KeysymTableSize();

}  // namespace keymap
