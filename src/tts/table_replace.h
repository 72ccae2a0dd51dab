// One left-to-right pass of fixed text substitutions.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tts {

using Substitution = std::pair<std::string_view, std::string_view>;

// At each position the first pair, in table order, whose text starts there is
// replaced and the scan goes on behind it; replaced text is never looked at
// again, and a position where no pair starts is copied as it is.
inline std::string ReplaceInOnePass(std::string_view s, std::span<const Substitution> table) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    bool replaced = false;
    for (const auto& [from, to] : table) {
      if (s.substr(i, from.size()) == from) {
        out.append(to);
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(s[i++]);
  }
  return out;
}

}  // namespace tts
