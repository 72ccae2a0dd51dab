// The JSON form of readings, history points and the usage document.
#include <gtest/gtest.h>

#include "usage/types.h"

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Adds the nanoseconds to the seconds and casts the sum to system_clock's own duration.
system_clock::time_point At(int64_t unix_s, int64_t ns = 0) {
  return system_clock::time_point{std::chrono::duration_cast<system_clock::duration>(seconds{unix_s} + nanoseconds{ns})};
}

TEST(UsageTypes, TimeText) {
  const auto* berlin = date::locate_zone("Europe/Berlin");
  const auto* utc = date::locate_zone("UTC");
  struct Case {
    int64_t s, ns;
    const date::time_zone* zone;
    const char* want;
  };
  // The fraction is printed with its trailing zeros cut: 500000000 ns gives ".5", 120000 ns gives
  // ".00012", and 0 gives none. UTC is written as Z, while other zones get a signed hh:mm offset,
  // such as -02:30 for St_Johns in June. Each text must parse back to the exact instant.
  const Case cases[] = {
      {1748779200, 0, utc, "2025-06-01T12:00:00Z"},
      {1748779200, 500000000, utc, "2025-06-01T12:00:00.5Z"},
      {1748779200, 123456789, utc, "2025-06-01T12:00:00.123456789Z"},
      {1748779200, 120000, utc, "2025-06-01T12:00:00.00012Z"},
      {1748779200, 0, berlin, "2025-06-01T14:00:00+02:00"},
      {1767225600, 250000000, berlin, "2026-01-01T01:00:00.25+01:00"},
      {1748779200, 0, date::locate_zone("America/St_Johns"), "2025-06-01T09:30:00-02:30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usage::FormatTime(At(c.s, c.ns), c.zone), c.want);
    auto back = usage::ParseTime(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, At(c.s, c.ns)) << c.want;
  }
  // These are rejected: a space in place of T, a missing offset, an empty fraction, month 13, an
  // offset without a colon, and trailing text.
  for (const char* bad : {"", "2025-06-01 12:00:00Z", "2025-06-01T12:00:00", "2025-06-01T12:00:00.Z",
                          "2025-13-01T12:00:00Z", "2025-06-01T12:00:00+0200", "2025-06-01T12:00:00Zx"}) {
    EXPECT_FALSE(usage::ParseTime(bad)) << bad;
  }
}

TEST(UsageTypes, ReadingKeys) {
  const auto* utc = date::locate_zone("UTC");
  usage::Data empty;
  empty.FetchedAt = At(1748779200);
  // Entries that were never set come out as null, not [], and the keys appear in a fixed order.
  EXPECT_EQ(base::Marshal(usage::ToJson(empty, utc)), R"({"entries":null,"fetchedAt":"2025-06-01T12:00:00Z"})");

  usage::Data full;
  // An empty Resets omits "resets" and a ResetsAt of 0 omits "resetsAt", so each of these two
  // entries shows one key and not the other.
  full.Entries = {{"Current session", 42, "", 1748790000}, {"Current week", 3, "Jun 3, 4pm (Europe/Berlin)", 0}};
  full.Codex = usage::CodexUsage{12, 1750000000, 0, 0};
  full.ExtraSpent = 2.5;
  // 7,000,000 ns prints as ".007".
  full.FetchedAt = At(1748779200, 7000000);
  const std::string want =
      R"({"entries":[{"label":"Current session","percent":42,"resetsAt":1748790000},)"
      R"j({"label":"Current week","percent":3,"resets":"Jun 3, 4pm (Europe/Berlin)"}],)j"
      R"("codex":{"primaryPercent":12,"primaryResetAt":1750000000,"secondaryPercent":0,"secondaryResetAt":0},)"
      R"("extraSpent":2.5,"fetchedAt":"2025-06-01T12:00:00.007Z"})";
  EXPECT_EQ(base::Marshal(usage::ToJson(full, utc)), want);

  // Decoding and then encoding again must reproduce the same text.
  auto back = usage::DataFromJson(base::ParseJSON(want).value());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(base::Marshal(usage::ToJson(*back, utc)), want);

  usage::HistoryPoint p{1748779200, 42, 17, 0, 0};
  // CodexPrimary and CodexSecondary are omitted while 0, and "cp" and "cs" appear once they are
  // set.
  EXPECT_EQ(base::Marshal(usage::ToJson(p)), R"({"t":1748779200,"s":42,"w":17})");
  p.CodexPrimary = 5;
  p.CodexSecondary = 6;
  EXPECT_EQ(base::Marshal(usage::ToJson(p)), R"({"t":1748779200,"s":42,"w":17,"cp":5,"cs":6})");
  // An empty history encodes as [], unlike Entries.
  EXPECT_EQ(base::Marshal(usage::ToJson(std::vector<usage::HistoryPoint>{})), "[]");
}

TEST(UsageTypes, HistoryFileIsTheIndentedList) {
  // The file text must equal the indented JSON of the list, including negative values and the
  // int64 extremes.
  const std::vector<std::vector<usage::HistoryPoint>> cases = {
      {},
      {{1767225600, 42, 17, 0, 0}},
      {{1, 0, 0, 5, 0}, {2, 0, 0, 0, 6}, {-3, -1, 100, 7, 8}, {INT64_MAX, INT64_MIN, 0, 0, 0}},
  };
  for (const auto& h : cases) EXPECT_EQ(usage::EncodeHistoryFile(h), base::MarshalIndent(usage::ToJson(h)));
}

TEST(UsageTypes, DocumentDecoding) {
  struct Case {
    const char* payload;
    bool ok, current;
    int history;  // -1: absent
  };
  // Unknown keys are ignored. A null "current" counts as absent, and a missing "history" is
  // reported as -1. A fractional percent, a bad fetchedAt, a string "t" and a non-object top level
  // all fail.
  const Case cases[] = {
      {R"({"current":{"entries":[],"fetchedAt":"2025-06-01T12:00:00Z"},"history":[{"t":1,"s":2,"w":3}],"x":1})",
       true, true, 1},
      {R"({"current":null,"history":[]})", true, false, 0},
      {R"({"history":[{"t":1}]})", true, false, 1},
      {R"({"current":{"entries":null}})", true, true, -1},
      {"not json", false, false, -1},
      {"[1,2]", false, false, -1},
      {R"({"current":{"entries":[{"label":"x","percent":42.7}]}})", false, false, -1},
      {R"({"current":{"fetchedAt":"yesterday"}})", false, false, -1},
      {R"({"current":{},"history":[{"t":"1"}]})", false, false, -1},
  };
  for (const auto& c : cases) {
    auto doc = usage::DecodeDocument(c.payload);
    ASSERT_EQ(doc.ok(), c.ok) << c.payload;
    if (!c.ok) continue;
    EXPECT_EQ(doc->current.has_value(), c.current) << c.payload;
    EXPECT_EQ(doc->history ? static_cast<int>(doc->history->size()) : -1, c.history) << c.payload;
  }
}

}  // namespace
