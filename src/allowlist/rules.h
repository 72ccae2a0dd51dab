// The user's allow-list of shell command rules ("Bash(git log:*)", one per
// line) and the check of an analysed command line against it.
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cmdparse/types.h"

namespace allowlist {

struct Token {
  std::string Literal;    // the argument must equal this exactly (when not Wildcard)
  bool Wildcard = false;  // "*": any one non-empty argument
};

struct Rule {
  std::string Source;         // the rule as written, trimmed
  std::vector<Token> Prefix;  // command name first; never empty
  bool TailGlob = false;      // ":*" at the end: more arguments may follow

  bool MatchArgv(const std::vector<std::string>& argv) const;
};

// Immutable once built; an empty set matches nothing.
struct RuleSet {
  std::vector<Rule> Rules;

  // true and the Source of the rule that matched the first segment, or
  // false and the reason no automatic approval is possible.
  std::pair<bool, std::string> Match(const cmdparse::ParsedCommand& cmd) const;
};

base::Result<Rule> ParseRule(std::string_view src);

// Parses a rules text. Always returns the rules that parsed; the error (when
// set) names every bad line ("line 2: ...; line 5: ...") or the read failure.
std::pair<RuleSet, base::Error> ParseRules(std::istream& in);
std::pair<RuleSet, base::Error> ParseRules(std::string_view text);

}  // namespace allowlist
