// The C library's error texts as they read inside the daemon's messages.
#pragma once

#include <cstring>
#include <string>

namespace base {

// The text for an errno value as it reads inside a longer message: "no such
// file or directory" (a leading capital is lowered unless the word is an
// abbreviation).
inline std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) s[0] += 'a' - 'A';
  return s;
}

}  // namespace base
