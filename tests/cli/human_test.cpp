/*
 * Table checks of the human-readable helpers: sizes scale by 1024 and keep one decimal from KB up,
 * ages step from seconds through minutes and hours to whole days, and columns pad by characters.
 */
#include <gtest/gtest.h>

#include "cli/human.h"

namespace {

TEST(Human, Sizes) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KB"},      {1280, "1.2 KB"},
      {1536, "1.5 KB"},     {1048575, "1024.0 KB"},   {1048576, "1.0 MB"},   {5242880, "5.0 MB"},
      {2621440, "2.5 MB"},  {1073741824, "1.0 GB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(cli::HumanSize(n), want) << n;
}

TEST(Human, Ages) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {59, "59s"}, {60, "1m"}, {3599, "59m"}, {3600, "1h"}, {86400, "1 day"}, {47 * 3600, "1 day"},
      {48 * 3600, "2 days"}, {-5, "-5s"}, {0, "0s"},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(cli::HumanAge(s), want) << s;
}

// The NAME cell is 10 characters but 12 bytes, so the NAME column is 10 wide and "x" gets 9 spaces
// plus the two-space gap; counting bytes would shift every later column.
TEST(Human, ColumnsAlignByCharacters) {
  std::string t = cli::AlignColumns({{"HANDLE", "NAME", "AGE"}, {"0123456789ab", "r\xC3\xA9sum\xC3\xA9.pdf", "1m"},
                                     {"ba9876543210", "x", "2 days"}});
  EXPECT_EQ(t,
            "HANDLE        NAME        AGE\n"
            "0123456789ab  r\xC3\xA9sum\xC3\xA9.pdf  1m\n"
            "ba9876543210  x           2 days\n");
}

}  // namespace
