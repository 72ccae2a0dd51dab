// Rule parsing and matching analysed command lines against rules.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "allowlist/rules.h"
#include "cmdparse/bash.h"

namespace {

TEST(ParseRule, Forms) {
  // The table shows that Source is the input with outer whitespace trimmed, Unicode spaces
  // included, but inner spacing kept; that tokens split on any whitespace, the ideographic space
  // too; that the "Bash(" wrapper is optional; that quotes are not interpreted, so "'a b'" becomes
  // "'a" and "b'"; that "#" inside a token is literal; and that a final ":*" sets the tail glob
  // with or without a space before it.
  struct Case {
    const char* src;
    const char* source;
    // Each pair is the token's literal text and its wildcard flag; a whole "*" token has an empty
    // literal and the flag set.
    std::vector<std::pair<const char*, bool>> prefix;  // literal, wildcard
    bool tail;
  } cases[] = {
      {"Bash(git status)", "Bash(git status)", {{"git", false}, {"status", false}}, false},
      {"  Bash( git   log:* )  ", "Bash( git   log:* )", {{"git", false}, {"log", false}}, true},
      {"git status", "git status", {{"git", false}, {"status", false}}, false},
      {"(ls -la)", "(ls -la)", {{"ls", false}, {"-la", false}}, false},
      {"Bash(npm run *)", "Bash(npm run *)", {{"npm", false}, {"run", false}, {"", true}}, false},
      {"ls:*", "ls:*", {{"ls", false}}, true},
      {"Bash(ls -la :*)", "Bash(ls -la :*)", {{"ls", false}, {"-la", false}}, true},
      {"Bash(*)", "Bash(*)", {{"", true}}, false},
      {"Bash(*:*)", "Bash(*:*)", {{"", true}}, true},
      {"Bash(echo 'a b')", "Bash(echo 'a b')", {{"echo", false}, {"'a", false}, {"b'", false}}, false},
      {"\u00a0Bash(ls\u3000-l)\u2003", "Bash(ls\u3000-l)", {{"ls", false}, {"-l", false}}, false},
      {"Bash(git#x)", "Bash(git#x)", {{"git#x", false}}, false},
  };
  // Each case must parse; Source, the tail flag and each prefix token are then compared in order.
  for (const auto& c : cases) {
    auto r = allowlist::ParseRule(c.src);
    ASSERT_TRUE(r.ok()) << c.src << ": " << r.error().message();
    EXPECT_EQ(r->Source, c.source);
    EXPECT_EQ(r->TailGlob, c.tail) << c.src;
    ASSERT_EQ(r->Prefix.size(), c.prefix.size()) << c.src;
    for (size_t i = 0; i < c.prefix.size(); ++i) {
      EXPECT_EQ(r->Prefix[i].Literal, c.prefix[i].first) << c.src;
      EXPECT_EQ(r->Prefix[i].Wildcard, c.prefix[i].second) << c.src;
    }
  }
}

TEST(ParseRule, Errors) {
  // Body and paren errors quote the whole raw input, while tool and glob errors quote only the
  // tool name or the token. The tool name is case-sensitive, so "bash" is refused, and "ls (x)"
  // reads as tool "ls". Any token holding "*", "?" or "[" is refused unless it is a whole "*" or
  // the final ":*", so "git:*" followed by another token fails.
  struct Case {
    const char* src;
    const char* err;
  } cases[] = {
      {"", "empty rule"},
      {"  \t ", "empty rule"},
      {"Bash()", R"j(empty rule body: "Bash()")j"},
      {"Bash(  )", R"j(empty rule body: "Bash(  )")j"},
      {"Bash(:*)", R"j(no tokens after stripping glob: "Bash(:*)")j"},
      {"Bash(git:)", R"j(trailing colon with no glob: "Bash(git:)")j"},
      {"Read(/etc/hosts)", R"j(unsupported tool "Read" (only Bash rules apply to shell approval))j"},
      {"bash(ls)", R"j(unsupported tool "bash" (only Bash rules apply to shell approval))j"},
      {"ls (x)", R"j(unsupported tool "ls" (only Bash rules apply to shell approval))j"},
      {"Bash(ls", R"j(missing closing paren: "Bash(ls")j"},
      {" Bash(ls\t", R"j(missing closing paren: " Bash(ls\t")j"},
      {"Bash(rm *.tmp)", R"j(partial-token glob "*.tmp" not supported)j"},
      {"Bash(ls ?)", R"j(partial-token glob "?" not supported)j"},
      {"Bash(cat [ab])", R"j(partial-token glob "[ab]" not supported)j"},
      {"Bash(git:* log)", R"j(partial-token glob "git:*" not supported)j"},
  };
  for (const auto& c : cases) {
    auto r = allowlist::ParseRule(c.src);
    ASSERT_FALSE(r.ok()) << c.src;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(ParseRules, SkipsCommentsAndCollectsErrors) {
  // Lines whose first non-blank character is "#" are comments, blank lines are skipped and CRLF
  // endings are stripped. Errors carry 1-based line numbers that count comment and blank lines,
  // are joined with "; ", and the good rules are still returned.
  auto [set, err] = allowlist::ParseRules(
      "# my rules\r\n"
      "Bash(git status)\r\n"
      "Bash()\n"
      "\n"
      "   # indented comment\n"
      "Read(x)\n"
      "ls:*");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            R"j(line 3: empty rule body: "Bash()"; line 6: unsupported tool "Read" (only Bash rules apply to shell approval))j");
  ASSERT_EQ(set.Rules.size(), 2u);
  EXPECT_EQ(set.Rules[0].Source, "Bash(git status)");
  EXPECT_EQ(set.Rules[1].Source, "ls:*");
}

TEST(ParseRules, CleanTextAndReadErrors) {
  auto [set, err] = allowlist::ParseRules("Bash(ls)\nBash(pwd)\n");
  EXPECT_FALSE(err);
  EXPECT_EQ(set.Rules.size(), 2u);

  // Empty text gives an empty set and no error.
  auto empty = allowlist::ParseRules("");
  EXPECT_FALSE(empty.second);
  EXPECT_TRUE(empty.first.Rules.empty());

  // A 65536-character line stops reading with a "read: " error: the rule before it is kept, and
  // "Bash(pwd)" after it is lost.
  std::string text = "Bash(ls)\n" + std::string(65536, 'x') + "\nBash(pwd)\n";
  std::istringstream in(text);
  auto [partial, rerr] = allowlist::ParseRules(in);
  ASSERT_TRUE(rerr);
  EXPECT_EQ(rerr.message().rfind("read: ", 0), 0u);
  ASSERT_EQ(partial.Rules.size(), 1u);
  EXPECT_EQ(partial.Rules[0].Source, "Bash(ls)");

  // 5 + 65529 + 1 = 65535 characters before the newline, which still fits.
  auto [fits, ferr] = allowlist::ParseRules("Bash(" + std::string(65529, 'y') + ")\n");
  EXPECT_FALSE(ferr);
  EXPECT_EQ(fits.Rules.size(), 1u);
}

// Builds a set from rule text and fails the test if any line has an error.
allowlist::RuleSet Rules(const char* text) {
  auto [set, err] = allowlist::ParseRules(text);
  EXPECT_FALSE(err) << err.message();
  return set;
}

// Parses the command line with the shell parser, then checks both whether the set allows it and
// the text Match returns: the allowing rule's Source, or the refusal's reason.
void ExpectMatch(const allowlist::RuleSet& set, const char* line, bool ok, const std::string& why) {
  auto pc = cmdparse::ParseBash(line);
  ASSERT_TRUE(pc.ok()) << line;
  auto [got, text] = set.Match(*pc);
  EXPECT_EQ(got, ok) << line;
  EXPECT_EQ(text, why) << line;
}

TEST(Match, DocumentedExamples) {
  // A rule without a glob needs the same token count ("git status -s" is refused); ":*" allows
  // zero or more extra tokens ("git log" passes); a "*" token needs exactly one ("npm run" and
  // "npm run build --watch" fail). Each segment of a chain must match, and a refusal names the
  // first failing segment's index and command word. A write redirection, substitution, background
  // job or env assignment refuses, "2>/dev/null" passes, and "bash -c" is looked into. When every
  // segment matches, the first segment's rule is reported.
  auto set = Rules("Bash(git status)\nBash(git log:*)\nBash(npm run *)\nls:*\nBash(cd:*)\n");
  struct Case {
    const char* line;
    bool ok;
    const char* why;
  } cases[] = {
      {"git status", true, "Bash(git status)"},
      {"git status -s", false, "segment 0 no rule: git"},
      {"git log --oneline -5", true, "Bash(git log:*)"},
      {"git log", true, "Bash(git log:*)"},
      {"npm run build", true, "Bash(npm run *)"},
      {"npm run", false, "segment 0 no rule: npm"},
      {"npm run build --watch", false, "segment 0 no rule: npm"},
      {"cd src && ls -la", true, "Bash(cd:*)"},
      {"ls -la | wc -l", false, "segment 1 no rule: wc"},
      {"ls 2>/dev/null", true, "ls:*"},
      {"ls > files.txt", false, "segment 0 write redir: >files.txt"},
      {"ls $(pwd)", false, "segment 0 unsafe: command substitution"},
      {"ls &", false, "command has notes: background &"},
      {"export X=1", false, "no segments"},
      {"bash -c 'git status'", true, "Bash(git status)"},
      {"", false, "no segments"},
      {"ls < $f", false, "segment 0 redir target unsafe: param expansion"},
      {"FOO=bar", false, "segment 0 unsafe: bare env assignment"},
      {"ls && FOO=1 ls", false, "segment 1 env assignment: FOO=1"},
      {"LD_PRELOAD=./x.so ls", false, "segment 0 env assignment: LD_PRELOAD=./x.so"},
      {"ls; > ~/.bashrc", false, "command has notes: redirection without command"},
      {"{ ls; } > ~/.bashrc", false, "segment 0 write redir: >~/.bashrc"},
      {"cat <<EOF\n$(id)\nEOF", false, "segment 0 redir target unsafe: command substitution in here-document"},
  };
  for (const auto& c : cases) ExpectMatch(set, c.line, c.ok, c.why);
}

TEST(Match, EdgeCases) {
  // A space before ":*" makes no difference.
  ExpectMatch(Rules("Bash(ls -la :*)"), "ls -la /tmp", true, "Bash(ls -la :*)");
  ExpectMatch(Rules("Bash(ls -la:*)"), "ls -la /tmp", true, "Bash(ls -la:*)");
  // A lone "*" matches a one-word command only.
  auto star = Rules("Bash(*)");
  ExpectMatch(star, "whoami", true, "Bash(*)");
  ExpectMatch(star, "ls -l", false, "segment 0 no rule: ls");
  // "*:*" allows any chain of commands but still refuses a write redirection.
  auto any = Rules("Bash(*:*)");
  ExpectMatch(any, "ls -l | wc && git diff", true, "Bash(*:*)");
  ExpectMatch(any, "ls > x", false, "segment 0 write redir: >x");
  // Rule quotes are kept literally, so a quoted command line does not match them.
  ExpectMatch(Rules("Bash(echo 'a b')"), "echo 'a b'", false, "segment 0 no rule: echo");
  // An empty quoted argument does not fill a "*" token, but a plain word does.
  ExpectMatch(Rules("Bash(cat *)"), "cat \"\"", false, "segment 0 no rule: cat");
  ExpectMatch(Rules("Bash(cat *)"), "cat x", true, "Bash(cat *)");
  // Rules are tried in file order and the first match is reported.
  ExpectMatch(Rules("Bash(git:*)\nBash(git status)"), "git status", true, "Bash(git:*)");
  ExpectMatch(Rules("Bash(git status)\nBash(git:*)"), "git status", true, "Bash(git status)");
  // An empty set refuses every command.
  ExpectMatch(Rules(""), "ls", false, "segment 0 no rule: ls");
}

}  // namespace
