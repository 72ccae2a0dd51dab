/*
 * Tests FlagSet's help text and argument parsing, and the words ParseBool accepts; each FlagSet
 * writes parsed values into the caller's variables.
 */
#include "config/flags.h"

#include <gtest/gtest.h>

namespace config {
namespace {

TEST(FlagSetTest, OneLetterBoolKeepsHelpOnItsLine) {
  FlagSet fs;
  bool v = false;
  std::string s = "x";
  fs.Bool(&v, "v", "verbose\nsecond line");
  fs.String(&s, "s", "string");
  // Flags are listed in name order. The one-letter bool -v keeps its help on its own line after a
  // tab, while -s puts its type word there and its help on the next line.
  EXPECT_EQ(fs.Defaults(), "  -s string\n    \tstring (default \"x\")\n  -v\tverbose\n    \tsecond line\n");
}

TEST(FlagSetTest, RemainingArgumentsAndBooleanWords) {
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
    bool b = false;
    EXPECT_TRUE(ParseBool(word, &b) && b) << word;
  }
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool b = true;
    EXPECT_TRUE(ParseBool(word, &b) && !b) << word;
  }
  bool b = false;
  EXPECT_FALSE(ParseBool("yes", &b));
  EXPECT_FALSE(ParseBool("", &b));

  FlagSet fs;
  int64_t n = 0;
  fs.Int(&n, "n", "number");
  std::string out;
  ASSERT_EQ(fs.Parse({"-n", "-5", "rest", "-n", "7"}, &out), FlagSet::Status::kOk);
  EXPECT_EQ(n, -5);
  // Parsing stops at the first word that is not a flag, so the later "-n 7" stays in Args.
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"rest", "-n", "7"}));
  ASSERT_EQ(fs.Parse({"-n=", "1"}, &out), FlagSet::Status::kError);
  EXPECT_EQ(out.substr(0, out.find('\n')), "invalid value \"\" for flag -n: parse error");
}

}  // namespace
}  // namespace config
