/*
 * Checks the RE2 patterns and month lookup that read a usage screen. entryRe cuts the screen into
 * entries. labelRe and pctRe take a label, a percent and reset text from each entry. The remaining
 * patterns read that reset text as a relative duration, a day word, a bare time or a month date.
 * Entries applies entryRe repeatedly from the end of the previous match; Groups returns the
 * capture groups of a first partial match. Tables then fix what each pattern accepts and captures.
 */
#include "usage/patterns.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace usage {
namespace {

// Every group of the first match of `re` in `text`, unmatched groups empty;
// nullopt when the pattern does not match.
std::optional<std::vector<std::string>> Groups(const re2::RE2& re, std::string_view text) {
  // One output string per capturing group; a group that takes no part in the match is left empty.
  int n = re.NumberOfCapturingGroups();
  std::vector<std::string> out(n);
  std::vector<re2::RE2::Arg> args(n);
  std::vector<const re2::RE2::Arg*> ptrs(n);
  for (int i = 0; i < n; ++i) {
    // Each Arg writes into its string in out, and ptrs supplies the pointer array that
    // PartialMatchN expects.
    args[i] = &out[i];
    ptrs[i] = &args[i];
  }
  // PartialMatchN searches anywhere in text, so any anchoring comes from the pattern itself.
  if (!re2::RE2::PartialMatchN(text, re, ptrs.data(), n)) return std::nullopt;
  return out;
}

// Every non-overlapping match of entryRe, in order.
std::vector<std::string> Entries(std::string_view screen) {
  std::vector<std::string> out;
  std::string_view rest = screen;
  while (rest.size() > 0) {
    re2::StringPiece input(rest.data(), rest.size());
    re2::StringPiece match;
    // An unanchored search with one submatch returns only the whole match, not its groups.
    if (!entryRe.Match(input, 0, input.size(), re2::RE2::UNANCHORED, &match, 1)) break;
    out.emplace_back(match.data(), match.size());
    // The match's end offset within rest is computed by pointer difference, so the next search
    // starts right after this entry.
    rest = rest.substr(static_cast<size_t>(match.data() + match.size() - rest.data()));
  }
  return out;
}

TEST(UsagePatterns, EntriesOfAScreenAreCutAtTheNextCapitalC) {
  const std::string screen =
      "  Settings: Status  Config  Usage\n"
      "  Current session\n"
      "  \u2588\u2588\u2588\u258c 42% used\n"
      "  Resets Oct 3, 2pm (Europe/Berlin)\n"
      "\n"
      "  Current week (all models)\n"
      "  \u2588 7% used\n"
      "  Reset 5h\n"
      "  Extra usage not enabled\n";
  auto entries = Entries(screen);
  ASSERT_EQ(entries.size(), 2u);
  // The first entry runs up to, but not including, the next "Current", so it keeps the blank line
  // and the indentation.
  EXPECT_EQ(entries[0],
            "Current session\n  \u2588\u2588\u2588\u258c 42% used\n  Resets Oct 3, 2pm "
            "(Europe/Berlin)\n\n  ");
  // The last entry runs to the end of the screen, so the trailing "Extra usage" line is included.
  EXPECT_EQ(entries[1], "Current week (all models)\n  \u2588 7% used\n  Reset 5h\n  Extra usage not enabled\n");

  auto label0 = Groups(labelRe, entries[0]);
  ASSERT_TRUE(label0);
  EXPECT_EQ((*label0)[0], "Current session");
  auto label1 = Groups(labelRe, entries[1]);
  ASSERT_TRUE(label1);
  EXPECT_EQ((*label1)[0], "Current week (all models)");

  auto pct0 = Groups(pctRe, entries[0]);
  ASSERT_TRUE(pct0);
  // pctRe captures the percent and the reset text after "Resets"; the second entry shows that
  // "Reset" works too.
  EXPECT_EQ(*pct0, (std::vector<std::string>{"42", "Oct 3, 2pm (Europe/Berlin)"}));
  auto pct1 = Groups(pctRe, entries[1]);
  ASSERT_TRUE(pct1);
  EXPECT_EQ(*pct1, (std::vector<std::string>{"7", "5h"}));

  // The entry ends at the next capital C, whatever word it starts.
  auto cut = Entries("Current session 5% used Resets 5h Cost: $0");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0], "Current session 5% used Resets 5h ");
  EXPECT_TRUE(Entries("Usage: nothing to show\n").empty());
  // Only session and week labels start an entry, so "Current month" yields none.
  EXPECT_TRUE(Entries("Current month 5% used").empty());
}

struct Case {
  const char* name;
  const re2::RE2* re;
  std::string text;
  // Existing field comment; nullopt marks an input the pattern must reject.
  std::optional<std::vector<std::string>> groups;  // nullopt: no match
};

TEST(UsagePatterns, MatchTable) {
  using V = std::vector<std::string>;
  // Points to note: labelRe needs the label at the start; pctRe needs a reset part; relRe matches
  // the empty string with three empty groups; relDayRe and absAmPmRe accept only lower case;
  // bare24Re needs the whole text; abs24Re needs minutes.
  const std::vector<Case> cases = {
      {"label session", &labelRe, "Current session\n 3% used", V{"Current session"}},
      {"label week", &labelRe, "Current week\n 3% used", V{"Current week"}},
      {"label week qualified", &labelRe, "Current week (all models) 3% used", V{"Current week (all models)"}},
      {"label week spaced qualifier", &labelRe, "Current week  (Opus)\n", V{"Current week  (Opus)"}},
      {"label not at start", &labelRe, " Current session", std::nullopt},

      {"pct resets", &pctRe, "Current session\n42% used\nResets Oct 3, 2pm (Europe/Berlin)\n",
       V{"42", "Oct 3, 2pm (Europe/Berlin)"}},
      {"pct reset", &pctRe, "42% used Reset 5h", V{"42", "5h"}},
      {"pct resets same line", &pctRe, "42%used  Resets   5h", V{"42", "5h"}},
      {"pct reset text ends at line end", &pctRe, "100% used\nResets 4h 30m\nnext line",
       V{"100", "4h 30m"}},
      {"pct without reset", &pctRe, "42% used\n", std::nullopt},
      {"pct without number", &pctRe, "% used Resets 5h", std::nullopt},

      {"tz suffix", &tzSuffixRe, "Oct 3, 2pm (Europe/Berlin)", V{"Europe/Berlin"}},
      {"tz suffix trailing blanks", &tzSuffixRe, "2pm (UTC)  ", V{"UTC"}},
      {"tz suffix not at end", &tzSuffixRe, "2pm (UTC) today", std::nullopt},

      {"rel days hours", &relRe, "2d 3h", V{"2", "3", ""}},
      {"rel hours minutes", &relRe, "4h 30m", V{"", "4", "30"}},
      {"rel min", &relRe, "45min", V{"", "", "45"}},
      {"rel all", &relRe, "1d2h3m", V{"1", "2", "3"}},
      {"rel empty", &relRe, "", V{"", "", ""}},
      {"rel words", &relRe, "soon", std::nullopt},

      {"relday tomorrow", &relDayRe, "tomorrow 9:30 am", V{"tomorrow", "9", "30", "am"}},
      {"relday today", &relDayRe, "today 5pm", V{"today", "5", "", "pm"}},
      {"relday upper case not matched", &relDayRe, "Today 5pm", std::nullopt},

      {"bare ampm", &bareAmPmRe, "2pm", V{"2", "", "pm"}},
      {"bare ampm minutes", &bareAmPmRe, "11:15 am", V{"11", "15", "am"}},
      {"bare ampm no suffix", &bareAmPmRe, "11:15", std::nullopt},

      {"bare 24", &bare24Re, "14:05", V{"14", "05"}},
      {"bare 24 with words", &bare24Re, "at 14:05", std::nullopt},

      {"abs ampm", &absAmPmRe, "Oct 3, 2pm", V{"Oct", "3", "2", "", "pm"}},
      {"abs ampm minutes no comma", &absAmPmRe, "September 30 11:45am", V{"September", "30", "11", "45", "am"}},
      {"abs ampm upper PM", &absAmPmRe, "Oct 3, 2PM", std::nullopt},

      {"abs 24", &abs24Re, "Sept 12, 14:00", V{"Sept", "12", "14", "00"}},
      {"abs 24 without minutes", &abs24Re, "Sept 12, 14", std::nullopt},
  };
  for (const auto& c : cases) {
    // The case name is attached to any failing expectation in this iteration.
    SCOPED_TRACE(c.name);
    // Comparing optionals checks both the match and the no-match cases in a single expectation.
    EXPECT_EQ(Groups(*c.re, c.text), c.groups);
  }
}

TEST(UsagePatterns, MonthWords) {
  // Case does not matter, and abbreviations of three or four letters and full names all match; two
  // letters, empty text and unknown words give 0.
  const std::vector<std::pair<std::string, int>> cases = {
      {"Sept", 9}, {"SEP", 9}, {"September", 9}, {"jan", 1}, {"Dec", 12}, {"May", 5},
      {"Mo", 0},   {"", 0},    {"Xyz", 0},       {"Okt", 0},
  };
  for (const auto& [word, month] : cases) {
    EXPECT_EQ(MonthFromWord(word), month) << word;
  }
  // The map has twelve entries, one per month, although several spellings lead to each.
  EXPECT_EQ(monthMap.size(), 12u);
}

}  // namespace
}  // namespace usage
