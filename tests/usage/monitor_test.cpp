// The usage monitor in-process on a fake clock, with HTTPS stand-ins of
// both usage services: roles, the poll loop and its back-off, carried
// figures, the history and its pruning, ingest, and the two files.
#include <gtest/gtest.h>

#include "monitor_fixture.h"

namespace {

using namespace std::chrono_literals;
using usagetest::kClaudePath;
using usagetest::kCodexPath;
using usagetest::kStart;
using usagetest::MonitorTest;

// Drives usage::Monitor through MonitorTest, with a fake clock and a local HTTPS server answering
// both usage paths. SetRole starts, joins or ends a single poll loop. Each test moves the clock
// only after WaitForTimers shows the loop waiting, then waits for the reading the change hook
// receives. The tests cover the first reading and its two stored files, the Codex role joining a
// running loop, entries carried from the last reading when a service is not asked, back-off after
// 429s and failures, history labels and pruning, and when IngestUsageData accepts a remote
// document.
TEST_F(MonitorTest, ClaudeReadingAndItsFiles) {
  WriteCreds("tok-1");
  WriteCodexAuth("ctok", "acct");
  // 250 ms past kStart: fetchedAt below keeps the .25 fraction, while the history point's t is
  // whole seconds (kStart).
  clock_.SetWall(std::chrono::system_clock::time_point(std::chrono::seconds(kStart)) + 250ms);
  Start();
  EXPECT_TRUE(mon_->HasClaude());
  EXPECT_TRUE(mon_->HasCodex());
  EXPECT_TRUE(log_.Has("usage-monitor: OAuth credentials loaded"));
  EXPECT_TRUE(log_.Has("usage-monitor: Codex auth loaded"));
  // Before any role is set there is no reading, no history and an empty document.
  EXPECT_EQ(mon_->Get(), nullptr);
  EXPECT_TRUE(mon_->History().empty());
  EXPECT_EQ(mon_->Document(), "");

  mon_->SetRole("claude-poller", true);
  EXPECT_TRUE(log_.Has("usage-monitor: role claude-poller active=true (claude=true codex=false)"));
  auto d = WaitChange(1);  // no cached reading: the first poll comes at once
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Entries.size(), 2u);
  // Utilization 42.7 becomes 42, so the percent is truncated, not rounded.
  EXPECT_EQ(d->Entries[0].Percent, 42);
  EXPECT_FALSE(d->Codex) << "no Codex role";
  EXPECT_EQ(mon_->Get(), d);
  EXPECT_TRUE(log_.Has("usage-monitor: 2 entries"));
  // resetsAt is 05:00Z parsed to kStart + 18000; the week's "+01:00" offset gives kStart + 4 days
  // − 3600 = 1767567600.
  EXPECT_TRUE(log_.Has("  Current session: 42% (resetsAt=1767243600)"));
  EXPECT_TRUE(log_.Has("  Current week (all models): 17% (resetsAt=1767567600)"));

  EXPECT_EQ(File("usage-current.json"), R"j({
  "entries": [
    {
      "label": "Current session",
      "percent": 42,
      "resetsAt": 1767243600
    },
    {
      "label": "Current week (all models)",
      "percent": 17,
      "resetsAt": 1767567600
    }
  ],
  "fetchedAt": "2026-01-01T00:00:00.25Z"
})j");
  // A point with no Codex reading has only t, s and w; "cp" appears once Codex figures exist.
  EXPECT_EQ(File("usage-history.json"), R"([
  {
    "t": 1767225600,
    "s": 42,
    "w": 17
  }
])");
  // Document joins the current reading and the history in compact JSON under "current" and
  // "history".
  EXPECT_EQ(mon_->Document(),
            R"({"current":{"entries":[{"label":"Current session","percent":42,"resetsAt":1767243600},)"
            R"j({"label":"Current week (all models)","percent":17,"resetsAt":1767567600}],)j"
            R"("fetchedAt":"2026-01-01T00:00:00.25Z"},"history":[{"t":1767225600,"s":42,"w":17}]})");

  // The Codex role joins the running loop (no second loop): the next poll
  // reads both services.
  mon_->SetRole("codex-poller", true);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // Exactly one pending timer means the Codex role was added to the existing loop rather than
  // starting a second one.
  EXPECT_EQ(clock_.Pending(), 1u) << "one loop, one timer";
  // 179 s brings no poll; the extra 1 s in NextPoll then shows the poll comes at exactly 180 s.
  clock_.Advance(179s);
  EXPECT_EQ(Changes(), 1u) << "the interval is 180 s";
  d = NextPoll(1s);
  ASSERT_TRUE(d && d->Codex);
  EXPECT_EQ(d->Codex->PrimaryPercent, 12);
  EXPECT_EQ(d->Codex->PrimaryResetAt, 1767240000);
  EXPECT_EQ(d->Codex->SecondaryPercent, 40);
  EXPECT_EQ(d->Codex->SecondaryResetAt, 1767800000);
  EXPECT_TRUE(log_.Has("  codex: primary=12% secondary=40%"));
  auto h = mon_->History();
  ASSERT_EQ(h.size(), 2u);
  // The fields are time, session, weekly, Codex primary and Codex secondary: kStart + 180, 42, 17,
  // 12, 40.
  EXPECT_EQ(h[1], (usage::HistoryPoint{kStart + 180, 42, 17, 12, 40}));
  EXPECT_NE(File("usage-history.json").find(R"("cp": 12,)"), std::string::npos);

  // Without the Claude role the loop goes on, carries the Claude entries and
  // asks only the Codex service.
  const size_t claude_requests = RequestsTo(kClaudePath).size();
  mon_->SetRole("claude-poller", false);
  EXPECT_TRUE(log_.Has("usage-monitor: role claude-poller active=false (claude=false codex=true)"));
  // The new answer has only a primary window, so this poll's Codex primary becomes 13.
  Serve(kCodexPath, R"({"rate_limit":{"primary_window":{"used_percent":13}}})");
  d = NextPoll();
  ASSERT_TRUE(d);
  // No new Claude request, yet the entries below still hold the previous figures (weekly 17).
  EXPECT_EQ(RequestsTo(kClaudePath).size(), claude_requests);
  ASSERT_EQ(d->Entries.size(), 2u);
  EXPECT_EQ(d->Entries[1].Percent, 17);
  EXPECT_EQ(d->Codex->PrimaryPercent, 13);

  // A role of another name only logs; withdrawing the last role ends the loop.
  mon_->SetRole("gemini-poller", true);
  EXPECT_TRUE(log_.Has("usage-monitor: role gemini-poller active=true (claude=false codex=true)"));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  mon_->SetRole("codex-poller", false);
  // The loop ends on its own thread, so the test polls in real time, for at most 500 × 10 ms,
  // until its timer is gone.
  for (int i = 0; i < 500 && clock_.Pending() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(clock_.Pending(), 0u) << "the loop ended";
  clock_.Advance(3600s);
  // After an hour of fake time the count is still 3, so the loop no longer polls.
  EXPECT_EQ(Changes(), 3u);
}

// A role on a host that already has a reading (cached or ingested) waits a
// full interval before its first poll; an interval of 0 means 180 s.
TEST_F(MonitorTest, CachedReadingDelaysTheFirstPoll) {
  WriteCreds("tok-1");
  // Save also yields a false value on success; this seeds a cached current reading that the
  // constructor loads.
  ASSERT_FALSE(store_->Save(usage::kCurrentFile,
                            base::ParseJSON(R"({"entries":[{"label":"Current session","percent":5}],)"
                                            R"("fetchedAt":"2025-12-31T23:00:00Z"})")
                                .value()));
  auto o = Options();
  o.interval = 0s;
  Start(o);
  ASSERT_TRUE(mon_->Get());
  EXPECT_EQ(mon_->Get()->Entries[0].Percent, 5);
  mon_->SetRole("claude-poller", true);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // After 179 s nothing has been requested, although no poll has happened since the role was set.
  clock_.Advance(179s);
  EXPECT_EQ(Changes(), 0u);
  EXPECT_TRUE(RequestsTo(kClaudePath).empty());
  // At 180 s the poll replaces the cached 5 % with the served 42 %.
  auto d = NextPoll(1s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Entries[0].Percent, 42);
}

TEST_F(MonitorTest, RateLimitBackOff) {
  WriteCreds("tok-1");
  auto o = Options();
  // Existing trailing comment; no further comment here.
  o.claude_bin = (root_ / "no-such-claude").string();  // a fallback would log its spawn failure
  Start(o);
  mon_->SetRole("claude-poller", true);
  ASSERT_TRUE(WaitChange(1));
  struct Step {
    const char* name;
    std::string rule;
    int64_t wait;  // seconds until the poll after this one
    bool fallback;
  };
  // Traced: 429 with Retry-After 1200 sets a 1200 s wait and is logged as 20m0s; a 500 keeps 1200
  // s and tries the fallback once; a success returns to 180 s; a 429 asking 60 s still waits 180
  // s, the interval, though it logs 1m0s.
  const Step steps[] = {
      {"asks 1200 s", std::string(kClaudePath) + " status 429 Retry-After=1200", 1200, false},
      {"another failure keeps it", std::string(kClaudePath) + " status 500", 1200, true},
      {"success resets it", std::string(kClaudePath) + " status 200", 180, false},
      {"asks 60 s", std::string(kClaudePath) + " status 429 Retry-After=60", 180, false},
  };
  // The first step's poll comes one interval after the initial reading.
  int64_t prev_wait = 180;
  size_t n = 1;
  for (const auto& st : steps) {
    Rules({st.rule});
    const int spawn_fails = log_.Count("usage-monitor: PTY spawn failed");
    ASSERT_TRUE(NextPoll(std::chrono::seconds(prev_wait))) << st.name;
    ++n;
    EXPECT_EQ(log_.Count("usage-monitor: PTY spawn failed") - spawn_fails, st.fallback ? 1 : 0) << st.name;
    // The next poll comes exactly `wait` after this one.
    AdvanceLoop(std::chrono::seconds(st.wait - 1));
    EXPECT_EQ(Changes(), n) << st.name;
    prev_wait = 1;
  }
  EXPECT_TRUE(log_.Has("usage-monitor: rate limited, backing off 20m0s"));
  EXPECT_TRUE(log_.Has("usage-monitor: rate limited, backing off 1m0s"));
  EXPECT_TRUE(log_.Has("usage-monitor: OAuth failed: HTTP 500: "));
  // Every poll carried the last entries forward.
  auto d = NextPoll(1s);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Entries.size(), 2u);
  EXPECT_EQ(d->Entries[0].Percent, 42);
  // Failed and rate-limited polls still add history points, each with the carried session value
  // 42.
  for (const auto& p : mon_->History()) EXPECT_EQ(p.Session, 42);
}

TEST_F(MonitorTest, NoSourceStoresAnEmptyReading) {
  Start();  // no credentials, no Codex auth, no claude program
  EXPECT_FALSE(mon_->HasClaude());
  EXPECT_FALSE(mon_->HasCodex());
  mon_->SetRole("claude-poller", true);
  // With no source at all, the role still produces a reading, with no entries.
  auto d = WaitChange(1);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->Entries.empty());
  // An empty entry list is written as null, and fetchedAt has no fraction because the clock sits
  // at kStart.
  EXPECT_EQ(File("usage-current.json"), R"({
  "entries": null,
  "fetchedAt": "2026-01-01T00:00:00Z"
})");
  EXPECT_EQ(File("usage-history.json"), R"([
  {
    "t": 1767225600,
    "s": 0,
    "w": 0
  }
])");
  // Without credentials no OAuth request is tried, and no entry summary is logged.
  EXPECT_FALSE(log_.Has("usage-monitor: OAuth failed"));
  EXPECT_FALSE(log_.Has("entries"));
}

TEST_F(MonitorTest, HistoryPointsAndPruning) {
  const int64_t day = 24 * 3600;
  // Seeds one point 15 days old and one 13 days old.
  ASSERT_FALSE(store_->Save(usage::kHistoryFile,
                            base::ParseJSON(fmt::format(R"([{{"t":{},"s":1,"w":1}},{{"t":{},"s":2,"w":2}}])",
                                                        kStart - 15 * day, kStart - 13 * day))
                                .value()));
  const std::string before = File("usage-history.json");
  Start();
  auto h = mon_->History();
  ASSERT_EQ(h.size(), 1u) << "pruned at construction";
  EXPECT_EQ(h[0].Time, kStart - 13 * day);
  EXPECT_EQ(File("usage-history.json"), before) << "the pruned list is not written back";

  // Which labels make `s` and `w`.
  struct Case {
    std::vector<usage::Entry> entries;
    int64_t s, w;
  };
  // Only "Current session" fills s and only "Current week (all models)" fills w; plain or other
  // qualified weeks leave 0, a repeated label keeps the last value (2), and order does not matter.
  const Case cases[] = {
      {{{"Current session", 42, "", 0}, {"Current week (all models)", 17, "", 0}}, 42, 17},
      {{{"Current week", 30, "", 0}, {"Current week (Sonnet only)", 31, "", 0}}, 0, 0},
      {{{"Current session", 1, "", 0}, {"Current session", 2, "", 0}}, 2, 0},
      {{{"Current week (all models)", 9, "", 0}, {"Current session", 8, "", 0}}, 8, 9},
  };
  int64_t t = kStart;
  for (const auto& c : cases) {
    usage::Data d;
    d.Entries = c.entries;
    // Each ingest's FetchedAt is one second later, and the point's time follows it, not the fake
    // clock.
    d.FetchedAt = std::chrono::system_clock::time_point(std::chrono::seconds(++t));
    std::string doc = usage::EncodeDocument(d, {});
    mon_->IngestUsageData(doc);
    auto last = mon_->History().back();
    EXPECT_EQ(last.Time, t);
    EXPECT_EQ(last.Session, c.s) << doc;
    EXPECT_EQ(last.Weekly, c.w) << doc;
  }
  // An append prunes too: the 13-day point goes once it is 14 days old.
  clock_.Advance(std::chrono::seconds(day + 1));
  // Even an empty reading appends a point, and that append prunes the 13-day point, now 14 days
  // and 1 s old.
  mon_->IngestUsageData(usage::EncodeDocument(usage::Data{}, {}));
  h = mon_->History();
  ASSERT_FALSE(h.empty());
  EXPECT_GT(h[0].Time, kStart - 13 * day);
}

TEST_F(MonitorTest, IngestTable) {
  // n points one second apart from `from`, with session and weekly equal to the index.
  auto points = [](int n, int64_t from) {
    std::vector<usage::HistoryPoint> h;
    for (int i = 0; i < n; ++i) h.push_back({from + i, i, i, 0, 0});
    return h;
  };
  // Ten local points, kStart − 100 through kStart − 91.
  ASSERT_FALSE(store_->Save(usage::kHistoryFile, usage::ToJson(points(10, kStart - 100))));
  usage::Data remote;
  remote.Entries = {{"Current session", 33, "", 0}};
  remote.FetchedAt = std::chrono::system_clock::time_point(std::chrono::seconds(kStart - 5));

  struct Case {
    const char* name;
    std::string payload;
    bool accepted;
    size_t history;       // points after the ingest
    int64_t last_time;    // time of the last point
  };
  // Traced: invalid JSON, a missing current, or a null current are rejected with history
  // unchanged. Eleven remote points beat ten local, so the remote list replaces the local one
  // (last point kStart − 40). Eleven against eleven, and ten against twelve, keep the local list
  // and append one point at the remote FetchedAt, kStart − 5.
  const Case cases[] = {
      {"not JSON", "{nope", false, 10, kStart - 91},
      {"history without current", usage::ToJson(points(20, 1)).dump().insert(0, R"({"history":)") + "}", false, 10,
       kStart - 91},
      {"current null", R"({"current":null,"history":[]})", false, 10, kStart - 91},
      {"eleven points against ten", usage::EncodeDocument(remote, points(11, kStart - 50)), true, 11, kStart - 40},
      {"eleven points against eleven", usage::EncodeDocument(remote, points(11, kStart - 30)), true, 12, kStart - 5},
      {"ten points against twelve", usage::EncodeDocument(remote, points(10, kStart - 30)), true, 13, kStart - 5},
  };
  Start();
  for (const auto& c : cases) {
    const auto before = mon_->Get();
    const std::string current_file = File("usage-current.json");
    mon_->IngestUsageData(c.payload);
    if (!c.accepted) {
      EXPECT_EQ(mon_->Get(), before) << c.name;
      EXPECT_EQ(File("usage-current.json"), current_file) << c.name;
    } else {
      ASSERT_TRUE(mon_->Get()) << c.name;
      EXPECT_EQ(mon_->Get()->Entries[0].Percent, 33) << c.name;
      // An accepted ingest writes the remote current reading to the file, encoded in UTC.
      EXPECT_EQ(File("usage-current.json"), base::MarshalIndent(usage::ToJson(remote, date::locate_zone("UTC"))))
          << c.name;
    }
    auto h = mon_->History();
    ASSERT_EQ(h.size(), c.history) << c.name;
    EXPECT_EQ(h.back().Time, c.last_time) << c.name;
    // The history file always matches the list in memory after an ingest, accepted or not.
    EXPECT_EQ(File("usage-history.json"), base::MarshalIndent(usage::ToJson(h))) << c.name << ": the list in memory";
  }
  EXPECT_EQ(Changes(), 0u) << "an ingest never calls the change hook";
}

}  // namespace
