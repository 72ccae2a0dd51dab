#include <sstream>

#include "allowlist/rules.h"
#include "base/strings.h"

namespace allowlist {
namespace {

// Longest line a rules text may hold.
constexpr size_t kMaxLine = 65535;

// Length of the white-space character (as Unicode defines it) at s[i], or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto cp = [&](size_t n) -> uint32_t {
    if (i + n > s.size()) return 0;
    uint32_t v = c & (n == 2 ? 0x1f : 0x0f);
    for (size_t k = 1; k < n; ++k) {
      unsigned char b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xc0) != 0x80) return 0;
      v = (v << 6) | (b & 0x3f);
    }
    return v;
  };
  if ((c & 0xe0) == 0xc0) {
    uint32_t v = cp(2);
    return (v == 0x85 || v == 0xa0) ? 2 : 0;
  }
  if ((c & 0xf0) == 0xe0) {
    uint32_t v = cp(3);
    bool space = v == 0x1680 || (v >= 0x2000 && v <= 0x200a) || v == 0x2028 || v == 0x2029 ||
                 v == 0x202f || v == 0x205f || v == 0x3000;
    return space ? 3 : 0;
  }
  return 0;
}

// Length of the white-space character that ends at s[end-1], or 0.
size_t SpaceBefore(std::string_view s, size_t end) {
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    if (SpaceAt(s, end - n) == n) return n;
  }
  return 0;
}

std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = SpaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    size_t n = SpaceBefore(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = SpaceAt(s, i);
    if (n > 0) {
      i += n;
      continue;
    }
    size_t start = i;
    while (i < s.size() && SpaceAt(s, i) == 0) ++i;
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

base::Result<Rule> ParseRule(std::string_view src) {
  std::string_view raw = Trim(src);
  if (raw.empty()) return base::Error("empty rule");
  std::string_view body = raw;
  size_t open = raw.find('(');
  if (open != std::string_view::npos) {
    if (raw.back() != ')') return base::Errorf("missing closing paren: {}", base::Quote(src));
    std::string_view tool = Trim(raw.substr(0, open));
    if (!tool.empty() && tool != "Bash")
      return base::Errorf("unsupported tool {} (only Bash rules apply to shell approval)", base::Quote(tool));
    body = Trim(raw.substr(open + 1, raw.size() - open - 2));
  }
  if (body.empty()) return base::Errorf("empty rule body: {}", base::Quote(src));
  Rule rule;
  rule.Source = std::string(raw);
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
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxLine) return {std::move(set), base::Error("read: line too long")};
    std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    auto rule = ParseRule(trimmed);
    if (!rule.ok()) {
      failures.push_back(fmt::format("line {}: {}", number, rule.error().message()));
      continue;
    }
    set.Rules.push_back(std::move(*rule));
  }
  if (in.bad()) return {std::move(set), base::Error("read: input error")};
  if (!failures.empty()) return {std::move(set), base::Error(base::Join(failures, "; "))};
  return {std::move(set), base::Error()};
}

std::pair<RuleSet, base::Error> ParseRules(std::string_view text) {
  std::istringstream in{std::string(text)};
  return ParseRules(in);
}

}  // namespace allowlist
