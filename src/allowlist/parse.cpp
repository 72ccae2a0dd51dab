/*
 * Parses allow-list rules written as "Bash(prefix)" or as a bare prefix, one per line. ParseRules
 * skips blank and '#' lines and records each bad line's error with its number before going on, so
 * callers get every good rule plus one joined error. A line that is too long or a failing stream
 * stops the parse, returning the rules gathered so far.
 */
#include <sstream>

#include "allowlist/rules.h"
#include "base/strings.h"

namespace allowlist {
namespace {

// Longest line a rules text may hold.
constexpr size_t kMaxLine = 65535;

// Splits on runs of Unicode whitespace, stepping by the width UnicodeSpaceAt reports, so no field
// is ever empty.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = base::UnicodeSpaceAt(s, i);
    if (n > 0) {
      i += n;
      continue;
    }
    size_t start = i;
    while (i < s.size() && base::UnicodeSpaceAt(s, i) == 0) ++i;
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

base::Result<Rule> ParseRule(std::string_view src) {
  std::string_view raw = base::TrimUnicodeSpace(src);
  if (raw.empty()) return base::Error("empty rule");
  std::string_view body = raw;
  // Text before the first '(' must be empty or "Bash" and the rule must end in ')'; "Bash( git
  // log:* )" yields the body "git log:*".
  size_t open = raw.find('(');
  if (open != std::string_view::npos) {
    if (raw.back() != ')') return base::Errorf("missing closing paren: {}", base::Quote(src));
    std::string_view tool = base::TrimUnicodeSpace(raw.substr(0, open));
    if (!tool.empty() && tool != "Bash")
      return base::Errorf("unsupported tool {} (only Bash rules apply to shell approval)", base::Quote(tool));
    // The length size - open - 2 drops both the '(' and the final ')'.
    body = base::TrimUnicodeSpace(raw.substr(open + 1, raw.size() - open - 2));
  }
  if (body.empty()) return base::Errorf("empty rule body: {}", base::Quote(src));
  Rule rule;
  rule.Source = std::string(raw);
  // ":*" is cut off before splitting, so "git log:*" becomes tokens git and log with TailGlob set;
  // a lone trailing ':' is refused.
  if (body.size() >= 2 && body.substr(body.size() - 2) == ":*") {
    rule.TailGlob = true;
    body.remove_suffix(2);
  } else if (body.back() == ':') {
    return base::Errorf("trailing colon with no glob: {}", base::Quote(src));
  }
  auto fields = Fields(body);
  if (fields.empty()) return base::Errorf("no tokens after stripping glob: {}", base::Quote(src));
  for (auto& f : fields) {
    Token t;
    if (f == "*") {
      t.Wildcard = true;
    } else if (f.find_first_of("*?[") != std::string::npos) {
      return base::Errorf("partial-token glob {} not supported", base::Quote(f));
    } else {
      t.Literal = std::move(f);
    }
    rule.Prefix.push_back(std::move(t));
  }
  return rule;
}

std::pair<RuleSet, base::Error> ParseRules(std::istream& in) {
  RuleSet set;
  std::vector<std::string> failures;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // Drops the CR of CRLF line endings before the length check and trimming.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Unlike a bad rule, which is recorded and skipped, an overlong line ends the parse at once.
    if (line.size() > kMaxLine) return {std::move(set), base::Error("read: line too long")};
    std::string_view trimmed = base::TrimUnicodeSpace(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    auto rule = ParseRule(trimmed);
    if (!rule.ok()) {
      failures.push_back(fmt::format("line {}: {}", number, rule.error().message()));
      continue;
    }
    set.Rules.push_back(std::move(*rule));
  }
  // bad() marks a real read failure; the failbit set when getline reaches the end of input is
  // normal.
  if (in.bad()) return {std::move(set), base::Error("read: input error")};
  if (!failures.empty()) return {std::move(set), base::Error(base::Join(failures, "; "))};
  return {std::move(set), base::Error()};
}

std::pair<RuleSet, base::Error> ParseRules(std::string_view text) {
  std::istringstream in{std::string(text)};
  return ParseRules(in);
}

}  // namespace allowlist
