// The three text functions on any text: no crash, trimmed non-empty
// sentences, and a remainder that is the tail of the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "tts/text.h"

namespace {

void CheckSentence(const std::string& s) {
  if (s.empty() || base::TrimUnicodeSpace(s) != s) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string clean = tts::SpeechClean(text);
  if (base::TrimUnicodeSpace(clean) != clean) std::abort();
  for (const auto& s : tts::SplitSentences(text)) CheckSentence(s);
  for (const auto& s : tts::SplitSentences(clean)) CheckSentence(s);
  auto r = tts::ExtractCompleteSentences(text);
  for (const auto& s : r.complete) CheckSentence(s);
  if (r.remainder.size() > text.size() || text.substr(text.size() - r.remainder.size()) != r.remainder) std::abort();
  return 0;
}
