/*
 * Validates JSON text once with nlohmann::json and then scans the accepted bytes by hand, so
 * values come back exactly as written rather than re-serialized. CompactRaw strips white space
 * outside strings. RawMembers walks a top-level object with StringEnd and ValueEnd, which rely on
 * that earlier validation, and FindRawMember searches the resulting list.
 */
#include "base/raw_json.h"

#include <nlohmann/json.hpp>

namespace base {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool Valid(std::string_view text) { return nlohmann::json::accept(text.begin(), text.end()); }

// Appends the compact form of valid JSON text.
void AppendCompact(std::string& out, std::string_view text) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out.push_back(c);
      // A backslash also copies the byte after it, so an escaped quote does not end the string.
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    // Outside strings, spaces, tabs, newlines and carriage returns are dropped, so {"a": [1, 2]}
    // becomes {"a":[1,2]}.
    if (IsSpace(c)) continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// The end of the string token starting at s[i] (the quote).
size_t StringEnd(std::string_view s, size_t i) {
  // Skips whatever byte follows a backslash. Returns one past the closing quote, or the text's
  // size when there is none.
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the value starting at s[i]; the text is known to be valid.
size_t ValueEnd(std::string_view s, size_t i) {
  if (s[i] == '"') return StringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Braces and brackets share one depth counter. Strings are jumped over whole, so a bracket
    // inside one is not counted.
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = StringEnd(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

}  // namespace

std::optional<std::string> CompactRaw(std::string_view text) {
  if (!Valid(text)) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  AppendCompact(out, text);
  return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> RawMembers(std::string_view text) {
  if (!Valid(text)) return std::nullopt;
  size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  i = SkipSpace(text, i + 1);
  while (i < text.size() && text[i] != '}') {
    const size_t key_end = StringEnd(text, i);
    std::string key = nlohmann::json::parse(text.substr(i, key_end - i)).get<std::string>();
    i = SkipSpace(text, key_end);
    // Validation guarantees that the colon is the next non-space byte after the key.
    i = SkipSpace(text, i + 1);  // the colon
    const size_t value_end = ValueEnd(text, i);
    std::string value;
    AppendCompact(value, text.substr(i, value_end - i));
    out.emplace_back(std::move(key), std::move(value));
    i = SkipSpace(text, value_end);
    if (i < text.size() && text[i] == ',') i = SkipSpace(text, i + 1);
  }
  return out;
}

const std::string* FindRawMember(const std::vector<std::pair<std::string, std::string>>& members,
                                 std::string_view key) {
  // Each match overwrites the last, so with a repeated key the final value wins.
  const std::string* found = nullptr;
  for (const auto& [k, v] : members) {
    if (k == key) found = &v;
  }
  return found;
}

}  // namespace base
