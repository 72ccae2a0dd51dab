#include "terminal/trust.h"

#include <algorithm>
#include <cctype>

namespace terminal {

bool ShowsTrustQuestion(std::string_view screen) {
  std::string text(screen);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("trust this folder") != std::string::npos;
}

std::string TrustAnswer(const std::string& screen) {
  // Claude Code marks its current choice with "\u276f"; the answer moves the
  // mark down to "Yes, I trust this folder" before confirming.
  int marked = -1, yes = -1, row = 0;
  size_t start = 0;
  while (start <= screen.size()) {
    size_t end = screen.find('\n', start);
    if (end == std::string::npos) end = screen.size();
    std::string_view line(screen.data() + start, end - start);
    if (marked < 0 && line.find("\u276f") != std::string_view::npos) marked = row;
    if (yes < 0 && line.find("Yes, I trust this folder") != std::string_view::npos) yes = row;
    start = end + 1;
    ++row;
  }
  std::string keys;
  if (marked >= 0 && yes >= 0) {
    for (int i = marked; i < yes; ++i) keys += "\x1b[B";
    for (int i = yes; i < marked; ++i) keys += "\x1b[A";
  }
  return keys + "\r";
}

}  // namespace terminal
