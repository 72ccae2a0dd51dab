#include "tts/text.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/strings.h"
#include "tts/table_replace.h"

namespace tts {
namespace {

struct Expansion {
  std::unique_ptr<RE2> re;
  std::string spoken;
};

// Order matters: "U.S.A." is rewritten before "U.S.".
const std::vector<Expansion>& SpeechExpansions() {
  static const std::vector<Expansion> table = [] {
    const std::array<std::pair<const char*, const char*>, 17> rows = {{
        {R"((?i)\be\.g\.?)", "for example"},
        {R"((?i)\bi\.e\.?)", "that is"},
        {R"((?i)\bvs\b\.?)", "versus"},
        {R"((?i)\betc\.?)", "etcetera"},
        {R"((?i)\bcf\.?)", "compare"},
        {R"((?i)\bN\.B\.?)", "note"},
        {R"((?i)\bP\.S\.?)", "postscript"},
        {R"(\bMr\.)", "Mister"},
        {R"(\bMrs\.)", "Missus"},
        {R"(\bMs\.)", "Miz"},
        {R"(\bDr\.)", "Doctor"},
        {R"(\bSt\.)", "Saint"},
        {R"(\bProf\.)", "Professor"},
        {R"(\bU\.S\.A\.?)", "USA"},
        {R"(\bU\.S\.)", "US"},
        {R"(\bU\.K\.)", "UK"},
        {R"(\bE\.U\.)", "EU"},
    }};
    std::vector<Expansion> out;
    for (const auto& [pattern, spoken] : rows) out.push_back({std::make_unique<RE2>(pattern), spoken});
    return out;
  }();
  return table;
}

// The other patterns, compiled once.
struct TextPatterns {
  RE2 year{R"(\b(1\d|20)(\d{2})\b)"};
  RE2 ellipsis{R"(\.{2,})"};
  RE2 paren_open{R"(\s*\(\s*)"};
  RE2 paren_close{R"(\s*\)\s*)"};
  RE2 blank_block{R"(\n\s*\n+)"};
  // A run of spaces and tabs becomes one space. Written so that a lone
  // space (the common case) is no match at all: same result, far fewer matches.
  RE2 ws_run{R"([ \t]{2,}|\t)"};
  RE2 space_before{R"( +([,.!?;:]))"};
};
const TextPatterns& P() {
  static const TextPatterns p;
  return p;
}
// Compiled before any caller runs.
[[maybe_unused]] const bool kTextPatternsCompiled = !SpeechExpansions().empty() && P().year.ok();

// Replaces every match from left to right; replaced text is not searched
// again. \1 in rewrite stands for the first group. (RE2::GlobalReplace
// does the same, several times slower per match.)
std::string ReplaceAll(std::string s, const RE2& re, std::string_view rewrite) {
  int groups = 0;
  for (size_t i = 0; i + 1 < rewrite.size(); ++i) {
    if (rewrite[i] == '\\' && rewrite[i + 1] >= '1' && rewrite[i + 1] <= '9') {
      groups = std::max(groups, rewrite[i + 1] - '0');
    }
  }
  std::vector<re2::StringPiece> m(static_cast<size_t>(groups) + 1);
  re2::StringPiece rw(rewrite.data(), rewrite.size());
  std::string out;
  size_t pos = 0;
  bool changed = false;
  while (pos < s.size() && re.Match(s, pos, s.size(), RE2::UNANCHORED, m.data(), groups + 1)) {
    if (!changed) out.reserve(s.size());
    changed = true;
    size_t begin = static_cast<size_t>(m[0].data() - s.data());
    size_t end = begin + m[0].size();
    out.append(s, pos, begin - pos);
    re.Rewrite(&out, rw, m.data(), groups + 1);
    if (end == begin) {  // an empty match: step over one byte
      if (end < s.size()) out.push_back(s[end]);
      ++end;
    }
    pos = end;
  }
  if (!changed) return s;
  if (pos < s.size()) out.append(s, pos, std::string::npos);
  return out;
}

std::string ReplaceText(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    out.append(s.substr(pos, hit == std::string_view::npos ? std::string_view::npos : hit - pos));
    if (hit == std::string_view::npos) return out;
    out.append(to);
    pos = hit + from.size();
  }
}

std::string ReplaceAbbreviations(std::string s) {
  for (const auto& row : SpeechExpansions()) s = ReplaceAll(std::move(s), *row.re, row.spoken);
  return s;
}

std::string SplitYears(std::string s) { return ReplaceAll(std::move(s), P().year, R"(\1 \2)"); }

std::string CollapseEllipses(std::string s) {
  return ReplaceAll(ReplaceText(s, "\u2026", "."), P().ellipsis, ".");
}

std::string ReplaceParentheses(std::string s) {
  return ReplaceAll(ReplaceAll(std::move(s), P().paren_open, ", "), P().paren_close, ", ");
}

// One left-to-right pass: at each position the first row whose text starts
// there is replaced; replaced text is not looked at again ("---" gives ": -").
std::string ReplaceSpecialPunct(std::string_view s) {
  static constexpr Substitution kTable[] = {
      {"\u2013", ": "},
      {"\u2014", ": "},
      {"--", ": "},
      {"\u2019", "'"},
      {"\u2018", "'"},
      {"\u201C", "\""},
      {"\u201D", "\""},
      {"\u00A0", " "},
  };
  return ReplaceInOnePass(s, kTable);
}

std::string NormaliseWhitespace(std::string s) {
  s = ReplaceAll(std::move(s), P().blank_block, ". ");
  std::string t;
  t.reserve(s.size());
  for (char c : s) {
    if (c == '\r') continue;
    t.push_back(c == '\n' ? ' ' : c);
  }
  t = ReplaceAll(std::move(t), P().ws_run, " ");
  return ReplaceAll(std::move(t), P().space_before, R"(\1)");
}

bool IsTerminator(char32_t c) { return c == U'.' || c == U'!' || c == U'?'; }

std::u32string_view TrimCodePoints(std::u32string_view s) {
  while (!s.empty() && base::IsUnicodeSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && base::IsUnicodeSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string SpeechClean(std::string_view text) {
  std::string s = ReplaceAbbreviations(std::string(text));
  s = SplitYears(std::move(s));
  s = CollapseEllipses(std::move(s));
  s = ReplaceParentheses(std::move(s));
  s = ReplaceSpecialPunct(s);
  s = NormaliseWhitespace(std::move(s));
  return std::string(base::TrimUnicodeSpace(s));
}

std::vector<std::string> SplitSentences(std::string_view text) {
  std::vector<std::string> out;
  std::u32string cps = base::DecodeUTF8(text);
  std::u32string_view all = TrimCodePoints(cps);
  size_t start = 0;
  auto flush = [&](size_t end) {
    std::u32string_view piece = TrimCodePoints(all.substr(start, end - start));
    if (!piece.empty()) out.push_back(base::EncodeUTF8(piece));
    start = end;
  };
  for (size_t i = 0; i < all.size(); ++i) {
    if (!IsTerminator(all[i])) continue;
    bool at_end = i + 1 == all.size();
    char32_t next = at_end ? 0 : all[i + 1];
    if (at_end || next == U' ' || next == U'\t' || next == U'\n') flush(i + 1);
  }
  flush(all.size());
  return out;
}

CompleteSentences ExtractCompleteSentences(std::string_view buf) {
  // Code points with the byte offset of each, so the remainder is the
  // caller's own bytes: a character cut between two streamed pieces stays
  // whole once the next piece arrives.
  std::u32string cps;
  std::vector<size_t> at;
  cps.reserve(buf.size());
  at.reserve(buf.size() + 1);
  for (size_t i = 0; i < buf.size();) {
    uint32_t cp;
    size_t n = base::DecodeRune(buf, i, &cp);
    if (n == 0) cp = 0xFFFD, n = 1;
    cps.push_back(cp);
    at.push_back(i);
    i += n;
  }
  at.push_back(buf.size());
  auto is_space = [](char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r'; };

  CompleteSentences res;
  size_t start = 0;
  for (size_t i = 0; i + 1 < cps.size(); ++i) {
    if (!IsTerminator(cps[i]) || !is_space(cps[i + 1])) continue;
    std::u32string_view piece = TrimCodePoints(std::u32string_view(cps).substr(start, i + 1 - start));
    if (!piece.empty()) res.complete.push_back(base::EncodeUTF8(piece));
    start = i + 1;
  }
  while (start < cps.size() && is_space(cps[start])) ++start;
  res.remainder = std::string(buf.substr(at[start]));
  return res;
}

}  // namespace tts
