// The date rule and the rate-limit back-off of the Claude usage client.
#include <gtest/gtest.h>

#include "usage/claude.h"

namespace {

TEST(ClaudeUsage, DateRule) {
  const int64_t noon = 1748779200;  // 2025-06-01T12:00:00Z
  struct Case {
    const char* text;
    int64_t want;
  };
  const Case cases[] = {
      {"2025-06-01T14:00:00+02:00", noon},
      {"2025-06-01T12:00:00.5Z", noon},
      {"2025-06-01T12:00:00.123456789Z", noon},
      {" 2025-06-01T14:00:00+02:00 ", noon},
      {"2025-06-01T07:30:00-04:30", noon},
      {" 2025-06-01T12:00:00Z ", 0},
      {"", 0},
      {"tomorrow", 0},
      {"2025-02-30T12:00:00Z", 0},
      {"2025-06-01 12:00:00Z", 0},
      {"2025-06-01T24:00:00Z", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(usage::IsoToUnix(c.text), c.want) << c.text;
}

TEST(ClaudeUsage, RetryAfter) {
  struct Case {
    const char* value;
    int64_t want;
  };
  const Case cases[] = {
      {"120", 120}, {"7200", 3600}, {"3600", 3600}, {"Wed, 21 Oct 2015 07:28:00 GMT", 300}, {"", 300}, {"0", 0},
      {"99999999999999999999", 3600}, {"12s", 300},
  };
  for (const auto& c : cases) EXPECT_EQ(usage::RetryAfterDelay(c.value).count(), c.want) << c.value;
}

}  // namespace
