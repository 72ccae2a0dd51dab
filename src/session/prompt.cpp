/*
 * Recognises a waiting prompt at the bottom of a rendered screen, and judges whether a chunk of
 * raw output is big enough to count. DetectPrompt keeps the last 20 non-blank lines. It first
 * looks for a numbered select list with a cursor mark, then falls back to a yes/no marker in the
 * last three of those lines. All three patterns are built once and shared by every call.
 */
#include "session/prompt.h"

#include <re2/re2.h>

#include <string>
#include <vector>

#include "base/strings.h"

namespace session {
namespace {

// Patterns are compiled once, before any session exists. RE2's \s is the
// ASCII set [\t\n\f\r ]; "." stops at line feeds; "^" is the start of text.
const RE2& CursorLineRE() {
  static const RE2 re("[\u276F\u203A>]\\s*\\d+\\.");
  return re;
}
const RE2& OptionRE() {
  static const RE2 re("^\\s*[\u276F\u203A>]?\\s*(\\d+)\\.\\s+(.+)");
  return re;
}
const RE2& YnRE() {
  static const RE2 re("\\([yY]/[nN](?:/[aA])?\\)");
  return re;
}
// Calling all three accessors during static initialisation builds the patterns before any caller
// needs them; the value itself is never read.
[[maybe_unused]] const bool kCompiled = CursorLineRE().ok() && OptionRE().ok() && YnRE().ok();

// Strips leading and trailing box-drawing frame characters and spaces.
std::string_view TrimFrame(std::string_view s) {
  static const std::vector<std::string_view> kFrame = {"\u256D", "\u256E", "\u2570", "\u256F", "\u2502",
                                                       "\u2500", "\u250C", "\u2510", "\u2514", "\u2518",
                                                       "\u251C", "\u2524", "\u252C", "\u2534", "\u253C", " "};
  // Repeats until a full pass removes nothing, so mixed runs such as "│ ╭─" come off both ends.
  bool changed = true;
  while (changed && !s.empty()) {
    changed = false;
    for (auto f : kFrame) {
      if (s.substr(0, f.size()) == f) {
        s.remove_prefix(f.size());
        changed = true;
      }
      if (s.size() >= f.size() && s.substr(s.size() - f.size()) == f) {
        s.remove_suffix(f.size());
        changed = true;
      }
    }
  }
  return s;
}

}  // namespace

std::optional<PromptInfo> DetectPrompt(std::string_view screen) {
  std::vector<std::string_view> pieces;
  size_t pos = 0;
  while (true) {
    size_t nl = screen.find('\n', pos);
    if (nl == std::string_view::npos) {
      pieces.push_back(screen.substr(pos));
      break;
    }
    pieces.push_back(screen.substr(pos, nl - pos));
    pos = nl + 1;
  }
  std::vector<std::string_view> tail;
  // Walks up from the bottom, and blank rows do not count toward the 20; inserting at the front
  // keeps the lines in screen order.
  for (auto it = pieces.rbegin(); it != pieces.rend() && tail.size() < 20; ++it) {
    auto t = base::TrimUnicodeSpace(*it);
    if (!t.empty()) tail.insert(tail.begin(), t);
  }
  if (tail.empty()) return std::nullopt;

  bool cursor = false;
  std::vector<std::string> nums, labels;
  std::vector<bool> is_option(tail.size()), is_cursor(tail.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    re2::StringPiece line(tail[i].data(), tail[i].size());
    // The cursor pattern may match anywhere in a line, so a framed row such as "│ ❯ 1. Yes" still
    // marks a cursor even though the anchored option pattern skips it.
    if (RE2::PartialMatch(line, CursorLineRE())) {
      cursor = true;
      is_cursor[i] = true;
    }
    std::string num, label;
    if (RE2::PartialMatch(line, OptionRE(), &num, &label)) {
      is_option[i] = true;
      nums.push_back(num);
      labels.emplace_back(base::TrimUnicodeSpace(label));
    }
  }

  bool short_labels = true;
  for (const auto& l : labels) short_labels = short_labels && l.size() < 60;
  // Example: "Proceed?", "❯ 1. Yes", "2. No" give one cursor line, numbers 1 and 2 and short
  // labels, so the text is "Proceed?\n1. Yes  2. No" with first "1" and last "2". Any label of 60
  // bytes or more rules the whole list out.
  if (cursor && nums.size() >= 2 && short_labels) {
    std::vector<std::string_view> desc;
    for (size_t i = 0; i < tail.size(); ++i) {
      if (is_option[i] || is_cursor[i]) continue;
      auto d = TrimFrame(tail[i]);
      if (!d.empty()) desc.push_back(d);
    }
    if (desc.size() > 4) desc.erase(desc.begin(), desc.end() - 4);
    std::string question;
    for (size_t i = 0; i < desc.size(); ++i) {
      if (i) question += ' ';
      question += desc[i];
    }
    if (question.size() > 200) question.resize(200);
    if (question.empty()) question = labels.front();
    std::string options;
    for (size_t i = 0; i < nums.size(); ++i) {
      if (i) options += "  ";
      options += nums[i] + ". " + labels[i];
    }
    return PromptInfo{"select", question + "\n" + options, nums.front(), nums.back()};
  }

  // Only the bottom three kept lines can hold a yes/no question, and the first match from the top
  // wins.
  size_t first = tail.size() > 3 ? tail.size() - 3 : 0;
  for (size_t i = first; i < tail.size(); ++i) {
    re2::StringPiece line(tail[i].data(), tail[i].size());
    if (!RE2::PartialMatch(line, YnRE())) continue;
    std::string text(tail[i]);
    RE2::GlobalReplace(&text, YnRE(), "");
    std::string d(base::TrimUnicodeSpace(text));
    if (d.size() > 120) d.resize(120);
    if (d.empty()) d = "Confirmation needed";
    return PromptInfo{"yn", d, "y", "n"};
  }
  return std::nullopt;
}

bool IsSubstantialOutput(std::string_view data) {
  bool in_escape = false;
  int count = 0;
  for (unsigned char c : data) {
    // An escape starts at ESC and ends at the first ASCII letter, as "ESC [31m" does, and none of
    // its bytes count. Spaces and control bytes never count, but each byte of a multi-byte
    // character does, so the eleventh counted byte returns true.
    if (c == 0x1B) {
      in_escape = true;
      continue;
    }
    if (in_escape) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) in_escape = false;
      continue;
    }
    if (c > 0x20 && ++count > 10) return true;
  }
  return false;
}

}  // namespace session
