// Text made ready to be spoken: abbreviations spelled out, years read as two
// numbers, typographic punctuation and blank lines turned into plain pauses,
// and the cutting of text into sentences (also while it is still growing).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tts {

// Rewrites screen text so that it reads well aloud; "" for empty input.
std::string SpeechClean(std::string_view text);

// The sentences of text in order, each trimmed; empty for blank text. A
// sentence ends at ".", "!" or "?" followed by a space, a tab, a line feed or
// the end of the text ("3.14" and "Wait?!" stay whole).
std::vector<std::string> SplitSentences(std::string_view text);

struct CompleteSentences {
  std::vector<std::string> complete;  // sentences followed by white space
  std::string remainder;              // the text after the last of them
};
// For text that is still growing: only sentences whose terminator already
// has white space behind it are complete.
CompleteSentences ExtractCompleteSentences(std::string_view buf);

}  // namespace tts
