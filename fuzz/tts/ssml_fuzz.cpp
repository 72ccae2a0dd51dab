// ParseSSML on any text: never empty, pauses within 1..5000 ms, and every
// text segment that came through the tag parser trimmed and non-empty.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/strings.h"
#include "tts/ssml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto segs = tts::ParseSSML(text);
  if (segs.empty()) std::abort();
  bool tagged = text.find_first_of("<>") != std::string_view::npos;
  if (!tagged && (segs.size() != 1 || segs[0].Text != text)) std::abort();
  bool only_empty = tagged && segs.size() == 1 && segs[0].Text.empty() && segs[0].PauseMs == 0;
  for (const auto& s : segs) {
    if (s.PauseMs != 0) {
      if (s.PauseMs < 1 || s.PauseMs > 5000 || !s.Text.empty() || s.Speed != 0) std::abort();
    } else if (tagged && !only_empty) {
      if (s.Text.empty() || base::TrimUnicodeSpace(s.Text) != s.Text) std::abort();
    }
  }
  return 0;
}
