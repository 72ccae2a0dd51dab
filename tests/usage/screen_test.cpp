// Claude's usage screen: the windows read off an emulated screen, and the
// monitor's fallback driving a scripted `claude` under the real ptyhelper.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "monitor_fixture.h"
#include "usage/monitor.h"

namespace {

using namespace std::chrono_literals;
using usagetest::kStart;

const auto kNoon = std::chrono::system_clock::time_point(std::chrono::seconds(1748779200));  // 2025-06-01T12:00Z

// Each raw text is parsed at kNoon in UTC. A resets_at of 0 means the reset text was kept but did
// not parse.
TEST(UsageScreen, WindowsTable) {
  struct Want {
    std::string label;
    int64_t percent;
    std::string resets;
    int64_t resets_at;
  };
  struct Case {
    const char* name;
    std::string raw;
    std::vector<Want> want;  // empty: no reading
  };
  // Worked values from kNoon (1748779200): 3pm Berlin is 13:00 UTC, giving +3600 = 1748782800. 3pm
  // UTC gives +10800 = 1748790000, and 5pm UTC gives +18000 = 1748797200. Jun 5, 9am is four days
  // less three hours: +345600 - 10800 = 1749114000.
  const Case cases[] = {
      {"session in Berlin",
       "\x1b[2J\x1b[H  Current session\r\n  \u2588\u2588\u2588\u2588\u258c                19% used\r\n"
       "  Resets 3pm (Europe/Berlin)\r\n",
       {{"Current session", 19, "3pm (Europe/Berlin)", 1748782800}}},
      {"bars behind the reset text",
       "Current session\r\n 5% used\r\nResets 3pm (Europe/Berlin)  \u2590\u2588\u2580\r\n",
       {{"Current session", 5, "3pm (Europe/Berlin)", 1748782800}}},
      {"extra usage on the reset row",
       "Current session\r\n\u2588\u2588 19% used\r\nResets 3pm          Extra usage: $5.00 spent\r\n",
       {{"Current session", 19, "3pm", 1748790000}}},
      {"a C in the zone cuts the window",
       "Current week (all models)\r\n 7% used\r\nResets Jun 3, 9am (America/Chicago)\r\n",
       {{"Current week (all models)", 7, "Jun 3, 9am (America/", 0}}},
      {"three windows",
       "Current session\r\n 1% used\r\nResets 5pm\r\n\r\nCurrent week (all models)\r\n 2% used\r\nResets Jun 5, 9am\r\n"
       "\r\nCurrent week (Sonnet only)\r\n 3% used\r\nResets Jun 5, 9am\r\n",
       {{"Current session", 1, "5pm", 1748797200},
        {"Current week (all models)", 2, "Jun 5, 9am", 1749114000},
        {"Current week (Sonnet only)", 3, "Jun 5, 9am", 1749114000}}},
      {"a window without used is skipped",
       "Current session\r\n 1%\r\nResets 5pm\r\nCurrent week\r\n 9% used\r\nResets 5pm\r\n",
       {{"Current week", 9, "5pm", 1748797200}}},
      {"no reset row", "Current session\r\n 1% used\r\n", {}},
      {"no window", "Welcome to Claude Code\r\n> \r\n", {}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    // Returns nothing when no window has a reset row, and skips a window whose percent lacks
    // "used".
    auto d = usage::ParseUsage(c.raw, kNoon, date::locate_zone("UTC"));
    if (c.want.empty()) {
      EXPECT_FALSE(d) << c.name;
      continue;
    }
    ASSERT_TRUE(d) << c.name;
    // FetchedAt is the time passed in, not the time of parsing.
    EXPECT_EQ(d->FetchedAt, kNoon);
    ASSERT_EQ(d->Entries.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(d->Entries[i].Label, c.want[i].label) << c.name;
      EXPECT_EQ(d->Entries[i].Percent, c.want[i].percent) << c.name;
      EXPECT_EQ(d->Entries[i].Resets, c.want[i].resets) << c.name;
      EXPECT_EQ(d->Entries[i].ResetsAt, c.want[i].resets_at) << c.name;
    }
  }
}

// TERM is set to dumb, screen and linux across the input, yet all of these are dropped and a
// single TERM=xterm-256color is appended last. CLAUDECODE, CLAUDE_CODE_ENTRYPOINT, QUORVANE_TOKEN
// and CLAUDE_AUTOCOMPACT_PCT_OVERRIDE are dropped. TERMINAL=x is kept, so only the exact TERM name
// is matched, and the kept entries keep their order.
TEST(UsageScreen, HelperEnvironment) {
  const std::vector<std::string> env = {"HOME=/h",        "TERM=screen",       "CLAUDECODE=1",
                                        "COLORTERM=truecolor", "CLAUDE_CODE_ENTRYPOINT=cli", "TERMINAL=x",
                                        "QUORVANE_TOKEN=secret", "CLAUDE_AUTOCOMPACT_PCT_OVERRIDE=5", "TERM=linux"};
  const std::vector<std::string> want = {"HOME=/h", "COLORTERM=truecolor", "TERMINAL=x", "TERM=xterm-256color"};
  EXPECT_EQ(usage::ScreenHelperEnv(env), want);
}

// A recorded usage screen, drawn by the scripted claude.
const char kScreen[] =
    "\x1b[2J\x1b[H Settings:  Status   Config   \x1b[7m Usage \x1b[0m\r\n\r\n"
    " Current session\r\n \u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u258c"
    "                                         19% used\r\n"
    " Resets 3pm (Europe/Berlin)\r\n\r\n"
    " Current week (all models)\r\n \u2588\u2588\u258c                                               7% used\r\n"
    " Resets Jan 5, 9am (Europe/Berlin)\r\n\r\n"
    " Esc to cancel\r\n";

// Drives the monitor against a scripted program run under the real ptyhelper. The script and the
// test share fake_dir_: the test writes the screen to draw and flag files there, and the script
// writes starts.log and input.log there.
class ScreenTest : public usagetest::MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    fake_dir_ = root_ / "fake";
    tmpdir_ = root_ / "tmpdir";
    std::filesystem::create_directories(fake_dir_);
    std::filesystem::create_directories(tmpdir_);
    // Each ScopedEnv restores its variable when env_ is cleared. TERM, CLAUDECODE and
    // QUORVANE_TOKEN are set in this process so the helper's environment can be checked for their
    // removal or replacement.
    env_.emplace_back("FAKE_CLAUDE_DIR", fake_dir_.string());
    env_.emplace_back("TMPDIR", tmpdir_.string());
    env_.emplace_back("TERM", "dumb");
    env_.emplace_back("CLAUDECODE", "1");
    env_.emplace_back("COLORTERM", "truecolor");
    env_.emplace_back("QUORVANE_TOKEN", "host-secret");
    // The screen is written before any start, so the first reading already draws kScreen.
    Screen(kScreen);
  }
  void TearDown() override {
    // The monitor and its helper are stopped before the environment is restored.
    MonitorTest::TearDown();  // stops the monitor first
    env_.clear();
  }
  usage::MonitorOptions ScreenOptions() {
    auto o = Options();
    // With both paths cleared there is no API client, so every reading comes from the screen.
    o.credentials_path.clear();  // no API client: the screen only
    o.codex_auth_path.clear();
    o.claude_bin = QV_SOURCE_DIR "/tests/usage/fake_claude.py";
    o.helper_path = QV_BIN_DIR "/ptyhelper";
    return o;
  }
  void Screen(const std::string& bytes) {
    // A true result from WriteFileAtomic fails the test.
    ASSERT_FALSE(base::WriteFileAtomic((fake_dir_ / "screen").string(), bytes, 0644));
  }
  // An empty file named `name` in fake_dir_ switches a behaviour of the script on, and removing
  // the file switches it off.
  void Flag(const char* name, bool on) {
    if (on) {
      ASSERT_FALSE(base::WriteFileAtomic((fake_dir_ / name).string(), "", 0644));
    } else {
      std::filesystem::remove(fake_dir_ / name);
    }
  }
  // Waits (really) until the helper's output holds `text`.
  bool WaitOutput(const std::string& text) {
    // 3000 tries of 10 ms give up to 30 s of real time. The helper is a real process, so the fake
    // clock does not move its output.
    for (int i = 0; i < 3000; ++i) {
      if (mon_->ScreenOutputForTest().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // One screen reading of a poll that is under way: the start wait when the
  // helper is new, "/usage", the answer up to `end`, one answer step.
  usage::DataPtr Reading(bool fresh, const std::string& end = "Esc to cancel") {
    // The change count is taken first, so WaitChange returns the reading this call causes rather
    // than an earlier one.
    const size_t n = Changes();
    if (fresh) {
      EXPECT_TRUE(WaitOutput("fake claude ready"));
      // Ten seconds of loop time cover the start wait for a new helper.
      AdvanceLoop(10s);
    }
    EXPECT_TRUE(WaitOutput(end)) << mon_->ScreenOutputForTest().size() << " bytes of output";
    // Two seconds of loop time make one answer step, after which the monitor parses and publishes.
    AdvanceLoop(2s);
    return WaitChange(n + 1);
  }
  std::vector<base::Json> Starts() {
    std::vector<base::Json> out;
    std::ifstream f(fake_dir_ / "starts.log");
    // Each line of starts.log is one JSON object; value() throws on a line that does not parse.
    for (std::string line; std::getline(f, line);) out.push_back(base::ParseJSON(line).value());
    return out;
  }
  bool WaitInput(const std::string& want) {
    std::string got;
    // Polls for up to 10 s until input.log holds exactly `want`, then reports what it last read.
    for (int i = 0; i < 1000; ++i) {
      got = base::ReadFile((fake_dir_ / "input.log").string()).value_or("");
      if (got == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "input: " << base::Quote(got);
    return false;
  }
  // A zombie still has a /proc entry, so a missing entry means the process was both killed and
  // reaped.
  static bool Gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }
  bool WaitGone(pid_t pid) {
    for (int i = 0; i < 1000 && !Gone(pid); ++i) std::this_thread::sleep_for(10ms);
    return Gone(pid);
  }

  std::filesystem::path fake_dir_, tmpdir_;
  std::vector<testsupport::ScopedEnv> env_;
};

TEST_F(ScreenTest, ReadsTheWindowsOffTheScreen) {
  Start(ScreenOptions());
  EXPECT_TRUE(mon_->HasClaude()) << "a claude program alone counts";
  mon_->SetRole("claude-poller", true);
  auto d = Reading(true);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Entries.size(), 2u);
  EXPECT_EQ(d->Entries[0].Label, "Current session");
  EXPECT_EQ(d->Entries[0].Percent, 19);
  EXPECT_EQ(d->Entries[0].Resets, "3pm (Europe/Berlin)");
  EXPECT_EQ(d->Entries[0].ResetsAt, kStart + 14 * 3600) << "the next 15:00 in Berlin (UTC+1 in January)";
  EXPECT_EQ(d->Entries[1].Label, "Current week (all models)");
  EXPECT_EQ(d->Entries[1].Percent, 7);
  EXPECT_EQ(d->Entries[1].ResetsAt, kStart + 4 * 86400 + 8 * 3600);
  // The point's time is kStart + 12: the 10 s start wait plus the 2 s answer step. It holds the
  // session and week percents, with both codex fields 0.
  EXPECT_EQ(mon_->History().back(), (usage::HistoryPoint{kStart + 12, 19, 7, 0, 0}));

  // What the program was started with.
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["argv"], base::Json::parse(R"(["--setting-sources","local"])"));
  const std::string priv = data_dir_ + "/usage-claude";
  EXPECT_EQ(starts[0]["cwd"], priv);
  struct stat st {};
  ASSERT_EQ(::stat(priv.c_str(), &st), 0);
  // The private working directory must be readable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(starts[0]["helper_cwd"], tmpdir_.string()) << "ptyhelper itself runs in TMPDIR";
  int terms = 0;
  // Exactly one TERM may reach the program, with the replaced value, and neither CLAUDECODE nor
  // the token may be passed on.
  for (const auto& e : starts[0]["env"]) {
    const std::string v = e.get<std::string>();
    if (base::HasPrefix(v, "TERM=")) {
      ++terms;
      EXPECT_EQ(v, "TERM=xterm-256color");
    }
    EXPECT_FALSE(base::HasPrefix(v, "CLAUDECODE=")) << v;
    EXPECT_FALSE(base::HasPrefix(v, "QUORVANE_TOKEN=")) << v;
  }
  EXPECT_EQ(terms, 1);
  bool colorterm = false;
  for (const auto& e : starts[0]["env"]) colorterm = colorterm || e.get<std::string>() == "COLORTERM=truecolor";
  EXPECT_TRUE(colorterm);
  EXPECT_TRUE(log_.Has("usage-monitor stderr: PID="));

  // The next poll reuses the running program.
  d = (AdvanceLoop(180s), Reading(false));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Entries[0].Percent, 19);
  EXPECT_EQ(Starts().size(), 1u);
  // Each reading: "/usage", Enter, then ESC to leave the screen.
  EXPECT_TRUE(WaitInput("/usage\r\x1b/usage\r\x1b"));

  // Withdrawing the role ends the loop and kills the program's helper.
  const pid_t pid = mon_->HelperPidForTest();
  ASSERT_GT(pid, 0);
  // Withdrawing the role must end the session; the log line and the missing /proc entry both
  // confirm it.
  mon_->SetRole("claude-poller", false);
  EXPECT_TRUE(log_.WaitFor("usage-monitor: PTY claude session exited"));
  EXPECT_TRUE(WaitGone(pid)) << "killed and reaped";
  EXPECT_EQ(mon_->HelperPidForTest(), -1);
}

TEST_F(ScreenTest, RespawnsAfterThreeFailures) {
  // With this flag the script answers once and then exits.
  Flag("exit-after", true);  // answers once, then exits
  Start(ScreenOptions());
  mon_->SetRole("claude-poller", true);
  auto d = Reading(true);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Entries[0].Percent, 19);
  ASSERT_TRUE(log_.WaitFor("usage-monitor: PTY claude session exited"));
  const pid_t first = mon_->HelperPidForTest();
  ASSERT_GT(first, 0) << "an ended helper stays recorded";
  // A helper that exits by itself is still reaped by its reader.
  EXPECT_TRUE(WaitGone(first)) << "reaped by its reader: no zombie";
  Flag("exit-after", false);

  // Three polls fail at the write and carry the entries.
  for (int i = 0; i < 3; ++i) {
    d = NextPoll();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Entries[0].Percent, 19) << "carried";
  }
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_FALSE(log_.Has("respawning"));

  // The fourth replaces the helper and reads.
  Screen(std::string(kScreen).replace(std::string(kScreen).find("19%"), 3, "23%"));
  AdvanceLoop(180s);
  d = Reading(true);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Entries[0].Percent, 23);
  EXPECT_TRUE(log_.Has("usage-monitor: respawning PTY after 3 failures"));
  EXPECT_EQ(Starts().size(), 2u);
  EXPECT_NE(mon_->HelperPidForTest(), first);
  // The respawn does not log another exit for the old session.
  EXPECT_EQ(log_.Count("usage-monitor: PTY claude session exited"), 1);

  const pid_t second = mon_->HelperPidForTest();
  mon_->Stop();
  // Stop returns only after the helper is killed and reaped, so the check needs no wait.
  EXPECT_TRUE(Gone(second)) << "Stop kills and reaps the helper";
  EXPECT_EQ(log_.Count("usage-monitor: PTY claude session exited"), 2);
}

// Only the newest 65,536 bytes of the answer reach the emulator: a screen
// that enters the alternate screen at its very start and leaves it at its end
// shows its windows only when that start was dropped.
TEST_F(ScreenTest, KeepsTheNewestOutputOnly) {
  // Each "\x1b[H" is 3 bytes. 100 of them add 300 bytes, so the whole answer, start included, fits
  // in 65,536 bytes. 25000 of them add 75,000 bytes, which pushes the opening "\x1b[?1049h" out of
  // the kept tail.
  struct Case {
    size_t padding;  // cursor-home sequences between the start and the windows
    bool read;
  };
  const Case cases[] = {{100, false}, {25000, true}};
  Start(ScreenOptions());
  // Only the first case starts the helper; the second reuses it after a poll interval.
  bool fresh = true;
  for (const auto& c : cases) {
    std::string screen = "\x1b[?1049h";
    for (size_t i = 0; i < c.padding; ++i) screen += "\x1b[H";
    screen += kScreen;
    screen += "\x1b[?1049l end-of-answer";
    Screen(screen);
    if (fresh) {
      mon_->SetRole("claude-poller", true);
    } else {
      AdvanceLoop(180s);
    }
    auto d = Reading(fresh, "end-of-answer");
    fresh = false;
    ASSERT_TRUE(d) << c.padding;
    // The reading itself exists in both cases; only whether it has entries differs.
    EXPECT_EQ(!d->Entries.empty(), c.read) << c.padding << " bytes of padding";
    if (c.read) {
      EXPECT_EQ(d->Entries[0].Percent, 19);
    }
  }
}

}  // namespace
