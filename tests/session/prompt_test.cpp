// Prompt detection over example screens, and the substantial-output rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/prompt.h"

namespace {

// Pads each line with spaces up to width and ends it with a newline, like terminal rows; lines at
// or over the width are kept as they are.
std::string Screen(const std::vector<std::string>& lines, int width = 60) {
  std::string out;
  for (auto l : lines) {
    if (static_cast<int>(l.size()) < width) l.append(width - l.size(), ' ');
    out += l + "\n";
  }
  return out;
}

struct PromptCase {
  const char* name;
  std::vector<std::string> lines;
  bool found;
  std::string type, desc, yes, no;
};

// A select prompt needs a cursor mark and at least two numbered options. Its description is the
// question (or the first label), a newline, then the options joined by two spaces. YesKey is the
// first number and NoKey the last, so "3" for three options. A (y/n) marker with three lines below
// it is not found, and neither are options followed by 22 more lines.
TEST(PromptTest, DetectPromptTable) {
  std::vector<std::string> many;
  many.push_back("Pick one");
  many.push_back("\u276F 1. Yes");
  many.push_back("  2. No");
  for (int i = 0; i < 22; ++i) many.push_back("log line " + std::to_string(i));
  const std::vector<PromptCase> cases = {
      {"select with keys 1 and 2", {"", "Do you want to proceed?", "\u276F 1. Yes", "  2. No", ""}, true, "select",
       "Do you want to proceed?\n1. Yes  2. No", "1", "2"},
      {"boxed question",
       {"\u256D\u2500\u2500\u2500\u256E", "\u2502 Allow edit? \u2502", "\u276F 1. Yes", "  2. No",
        "\u2570\u2500\u2500\u2500\u256F"},
       true, "select", "Allow edit?\n1. Yes  2. No", "1", "2"},
      {"options only, first label as question", {"\u203A 1. Alpha", "2. Beta", "3. Gamma"}, true, "select",
       "Alpha\n1. Alpha  2. Beta  3. Gamma", "1", "3"},
      {"no cursor mark", {"Choose", "1. Yes", "2. No"}, false, "", "", "", ""},
      {"one option only", {"Choose", "> 1. Yes"}, false, "", "", "", ""},
      {"label of 60 bytes", {"Choose", "> 1. Yes", "2. " + std::string(60, 'x')}, false, "", "", "", ""},
      {"(Y/n) question", {"some output", "Overwrite the file? (Y/n)   "}, true, "yn", "Overwrite the file?", "y",
       "n"},
      {"marker alone", {"stuff", "(y/n/a)"}, true, "yn", "Confirmation needed", "y", "n"},
      {"marker four lines up", {"Proceed? (y/n)", "a", "b", "c"}, false, "", "", "", ""},
      {"list outside the last 20 lines", many, false, "", "", "", ""},
      {"empty screen", {"", "   ", ""}, false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto got = session::DetectPrompt(Screen(c.lines, 80));
    ASSERT_EQ(got.has_value(), c.found) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->Type, c.type) << c.name;
    EXPECT_EQ(got->Description, c.desc) << c.name;
    EXPECT_EQ(got->YesKey, c.yes) << c.name;
    EXPECT_EQ(got->NoKey, c.no) << c.name;
  }
}

// The y/n question is cut to 120 characters, while a select question is cut to 200 before the
// options are appended.
TEST(PromptTest, LongQuestionsAreCut) {
  auto yn = session::DetectPrompt(Screen({std::string(150, 'q') + " (y/N)"}, 200));
  ASSERT_TRUE(yn);
  EXPECT_EQ(yn->Description, std::string(120, 'q'));
  auto sel = session::DetectPrompt(Screen({std::string(250, 'w'), "> 1. a", "2. b"}, 260));
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->Description, std::string(200, 'w') + "\n1. a  2. b");
}

// Cursor and color escapes and whitespace do not count. Ten visible bytes are not enough and
// eleven are, and the 12-byte case passes, which shows the count is by bytes.
TEST(PromptTest, SubstantialOutput) {
  struct Case {
    std::string data;
    bool want;
  };
  const std::vector<Case> cases = {
      {"\x1b[2;5H\x1b[31m\x1b[0mok", false},
      {"abcdefghijk", true},
      {"abcdefghij     \r\n\r\n  ", false},
      {"\x1b[1mabcdefghij\x1b[0m", false},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", true},  // 12 bytes of six characters
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(session::IsSubstantialOutput(c.data), c.want) << c.data;
}

}  // namespace
