// Reset texts of the usage screen read against the time of the reading.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "usage/reset_time.h"

namespace {

using namespace std::chrono;

// Returns Unix seconds for a wall-clock time. With no zone the local time is read as if it were
// UTC, so At(2025, 6, 1, 12, 0) is 1748779200. With a zone, to_sys applies that zone's offset for
// that date.
int64_t At(int y, unsigned mo, unsigned d, int h, int mi, const date::time_zone* z = nullptr) {
  const date::local_seconds l = date::local_days{date::year{y} / mo / d} + hours{h} + minutes{mi};
  if (!z) return l.time_since_epoch().count();
  return z->to_sys(l).time_since_epoch().count();
}

// Wraps At's UTC seconds as a time_point, which serves as the reading time each parse is measured
// against.
system_clock::time_point Ref(int y, unsigned mo, unsigned d, int h, int mi) {
  return system_clock::time_point{seconds{At(y, mo, d, h, mi)}};
}

TEST(ResetTime, WorkedTableAndEdges) {
  const auto* berlin = date::locate_zone("Europe/Berlin");
  // The reading time is noon UTC. A time of day already past at this instant moves to the next
  // day: "11am" gives 2 June. A time equal to it stays today: "12pm" gives 1 June 12:00.
  const auto now = Ref(2025, 6, 1, 12, 0);
  struct Case {
    const char* text;
    int64_t want;
  };
  // A want of 0 means the text is rejected. "May 3" is already past on 1 June, so it gives 2026.
  // "8:75" carries to 9:15, which is before noon and so falls on the next day. An unknown zone
  // falls back to the reading's zone.
  const Case cases[] = {
      {"2h 15m", At(2025, 6, 1, 14, 15)},
      {"1d", At(2025, 6, 2, 12, 0)},
      {"45min", At(2025, 6, 1, 12, 45)},
      {"today 9am", At(2025, 6, 1, 9, 0)},
      {"tomorrow 9:30am", At(2025, 6, 2, 9, 30)},
      {"5pm", At(2025, 6, 1, 17, 0)},
      {"5PM", At(2025, 6, 1, 17, 0)},
      {"11am", At(2025, 6, 2, 11, 0)},
      {"12pm", At(2025, 6, 1, 12, 0)},
      {"12am", At(2025, 6, 2, 0, 0)},
      {"17:30", At(2025, 6, 1, 17, 30)},
      {"Jun 3, 4pm", At(2025, 6, 3, 16, 0)},
      {"May 3, 4pm", At(2026, 5, 3, 16, 0)},
      {"January 5 3:30pm", At(2026, 1, 5, 15, 30)},
      {"Jun 3, 16:00", At(2025, 6, 3, 16, 0)},
      {"5pm (Europe/Berlin)", At(2025, 6, 1, 17, 0, berlin)},
      {"10am (Europe/Berlin)", At(2025, 6, 2, 10, 0, berlin)},
      {"5pm (Not/AZone)", At(2025, 6, 1, 17, 0)},
      {"Jun 3, 4PM", 0},
      {"in 2 hours", 0},
      {"", 0},
      {"(Europe/Berlin)", 0},
      {"2H", 0},
      {"45 mins", 0},
      {"JAN 5 3pm", At(2026, 1, 5, 15, 0)},
      {"Janvier 5 3pm", At(2026, 1, 5, 15, 0)},
      {"Mon 5 3pm", 0},
      {"Ja 5 3pm", 0},
      {"  3pm  ", At(2025, 6, 1, 15, 0)},
      {"8:75", At(2025, 6, 2, 9, 15)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usage::ParseResetTime(c.text, now, nullptr), c.want) << c.text;
  }
  // Hour 25 on the last day of a month, and a date in the next year.
  EXPECT_EQ(usage::ParseResetTime("13pm", Ref(2025, 6, 30, 12, 0), nullptr), At(2025, 7, 1, 1, 0));
  // A date that has passed on 31 December rolls over into the next year.
  EXPECT_EQ(usage::ParseResetTime("Jan 1, 9am", Ref(2025, 12, 31, 18, 0), nullptr), At(2026, 1, 1, 9, 0));
  // The zone of the reading applies without a named zone.
  EXPECT_EQ(usage::ParseResetTime("3pm", now, berlin), At(2025, 6, 1, 15, 0, berlin));
  // 1pm in Berlin (UTC+2 in June) is 11:00 UTC. That is already past at 12:00 UTC, so the reset
  // falls on the next day, while 3pm (13:00 UTC) stays today.
  EXPECT_EQ(usage::ParseResetTime("1pm", now, berlin), At(2025, 6, 2, 13, 0, berlin));
}

TEST(ResetTime, ProcessZoneUntouched) {
  // Parsing must read zones without touching TZ. The process zone is set here, and the test checks
  // that TZ is unchanged and that a null zone still means UTC.
  setenv("TZ", "America/New_York", 1);
  tzset();
  const auto now = Ref(2025, 6, 1, 12, 0);
  EXPECT_EQ(usage::ParseResetTime("5pm", now, nullptr), At(2025, 6, 1, 17, 0));
  EXPECT_STREQ(getenv("TZ"), "America/New_York");
  // Restores the process zone so later tests are unaffected.
  unsetenv("TZ");
  tzset();
}

}  // namespace
