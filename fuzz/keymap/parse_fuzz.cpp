// Arbitrary setxkbmap and xmodmap output: the parsers must never crash, every
// character key is one valid code point, levels stay within 0..3.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "base/strings.h"
#include "keymap/keymap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)keymap::ParseLayout(in);
  keymap::KeyMap km;
  km.char_map = keymap::ParseKeyTable(in);
  for (const auto& [ch, kl] : km.char_map) {
    if (ch.empty() || ch.size() > 4 || base::ValidUTF8(ch) != ch) __builtin_trap();
    if (kl[1] < 0 || kl[1] > 3) __builtin_trap();
  }
  (void)base::Marshal(km.ToJson());
  (void)keymap::SymToChar(in.substr(0, 16));
  return 0;
}
