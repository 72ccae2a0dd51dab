// The daemon as a user starts it: a real quorvane-host process against the
// stand-in portal, each test with its own HOME.
#include <sys/stat.h>

#include "daemon_fixture.h"
#include "support/status_client.h"

namespace {

using namespace daemontest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(DaemonRun, StartsInOrderConnectsRefusesSecondAndStops) {
  DevPortal portal({"-token", "tok-1"});
  Script(home_ / ".local/bin/codex", "echo 'codex-cli 0.31.0'");
  fs::path log = root_ / "daemon.log";
  pid_t pid = Start(portal.ws(), log, {"-token", "tok-1", "-name", "my desk"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitLog(log, "signaling: sent host-caps: caps=[] ethernet=")) << Log(log);
  ASSERT_TRUE(WaitSignalsCaught(pid));

  // The start-up lines in their order.
  std::string text = Log(log);
  std::vector<std::string> order = {"quorvane-host v0.9.12 starting", "e2e: public key fingerprint ",
                                    "AI tool: codex at " + (home_ / ".local/bin/codex").string(),
                                    "localui: listening on http://127.0.0.1:", "connected to portal at " + portal.ws(),
                                    "auto-resume disabled (set QUORVANE_RESUME_ON_BOOT=1 to enable)"};
  size_t at = 0;
  for (const auto& line : order) {
    size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
    at = found;
  }
  std::string fp;
  ASSERT_TRUE(RE2::PartialMatch(text, R"(e2e: public key fingerprint ([0-9a-f]{8}))", &fp)) << text;

  // The stand-in portal saw the query.
  base::Json records = portal.Get("/test/records?since=0");
  std::string want = "/ws/host?name=my+desk&version=v0.9.12&e2e=1&e2e_fp=" + fp;
  bool seen = false;
  for (const auto& rec : records) {
    if (rec.value("kind", "") == "connect" && rec.value("target", "") == want) seen = true;
  }
  EXPECT_TRUE(seen) << want << "\n" << records.dump();

  // The status follows the connection (the daemon logs the capabilities it
  // sent a moment before it marks itself connected).
  EXPECT_TRUE(testsupport::WaitStatus((home_ / ".quorvane/status.sock").string(), R"("state":"connected")"));
  std::string status = StatusRequest(R"({"cmd":"status"})");
  EXPECT_NE(status.find(R"("state":"connected")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("paired":true)"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("uiPort":)"), std::string::npos) << status;

  // A second daemon of this user is refused.
  base::RunResult second = testsupport::RunHost({"run"}, Env(portal.ws()));
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("quorvane-host: another instance is already running (pid=" + std::to_string(pid) +
                        ") \u2014 refusing to start"),
            std::string::npos)
      << second.err;

  // Stop through the status socket: the shutdown, exit 0.
  EXPECT_EQ(StatusRequest(R"({"cmd":"stop"})"), R"({"ok":true})");
  int st = 0;
  ASSERT_EQ(WaitExitWithin(pid, 30s, &st), 1);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_NE(Log(log).find("shutting down"), std::string::npos);
  // Every step ended in time: main returned (no component left behind).
  EXPECT_EQ(Log(log).find("still busy"), std::string::npos) << Log(log);
}

TEST_F(DaemonRun, StatusFollowsTheRealPortalConnection) {
  // Nothing listens on the portal's port: the daemon keeps trying and says so.
  fs::path log = root_ / "unreachable.log";
  pid_t pid = Start("ws://127.0.0.1:1/ws/host", log, {"-token", "t"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitLog(log, "auto-resume disabled")) << Log(log);
  ASSERT_TRUE(WaitSignalsCaught(pid));
  std::string status = StatusRequest(R"({"cmd":"status"})");
  EXPECT_NE(status.find(R"("state":"connecting")"), std::string::npos) << status;
  EXPECT_EQ(StatusRequest(R"({"cmd":"stop"})"), R"({"ok":true})");
  int st = 0;
  ASSERT_EQ(WaitExitWithin(pid, 30s, &st), 1);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST_F(DaemonRun, SignalsBeforeTheLastStepEndAtOnceAfterItShutDown) {
  DevPortal portal({});
  // A keyboard probe that hangs holds the start-up at the keymap step.
  fs::path mark = root_ / "probe.pid";
  Script(root_ / "bin" / "setxkbmap", "echo $$ > " + mark.string() + "\nexec sleep 30");
  fs::path log = root_ / "early.log";
  pid_t pid = Start(portal.ws(), log);
  ASSERT_GT(pid, 0);
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(mark) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(mark));
  ::kill(pid, SIGTERM);
  int st = 0;
  ASSERT_EQ(WaitExitWithin(pid, 10s, &st), 1);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
  EXPECT_EQ(Log(log).find("shutting down"), std::string::npos);
  base::KillGroup(pid, SIGKILL);  // the hanging probe
  std::string probe;
  std::ifstream(mark) >> probe;
  if (!probe.empty()) ::kill(std::stoi(probe), SIGKILL);

  // After the last step SIGINT leads to the shutdown and exit 0.
  fs::remove(root_ / "bin" / "setxkbmap");
  fs::path log2 = root_ / "late.log";
  pid_t again = Start(portal.ws(), log2);
  ASSERT_GT(again, 0);
  ASSERT_TRUE(WaitLog(log2, "auto-resume disabled")) << Log(log2);
  ASSERT_TRUE(WaitSignalsCaught(again));
  ::kill(again, SIGINT);
  ASSERT_EQ(WaitExitWithin(again, 30s, &st), 1);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << Log(log2);
  EXPECT_NE(Log(log2).find("shutting down"), std::string::npos);
  EXPECT_EQ(Log(log2).find("still busy"), std::string::npos) << Log(log2);
}

}  // namespace

// The debug page exists only when QUORVANE_DEBUG is exactly "1".
TEST_F(DaemonRun, DebugPageOnlyWithDebugExactlyOne) {
  for (std::string value : {"true", "1"}) {
    fs::path log = root_ / ("debug-" + value + ".log");
    pid_t pid = Start("ws://127.0.0.1:1/ws/host", log, {"-token", "t"}, {"QUORVANE_DEBUG=" + value});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitLog(log, "auto-resume disabled")) << Log(log);
    ASSERT_TRUE(WaitSignalsCaught(pid));
    bool shown = Log(log).find("debug: test page at http://127.0.0.1:") != std::string::npos;
    EXPECT_EQ(shown, value == "1") << value << "\n" << Log(log);
    EXPECT_EQ(StatusRequest(R"({"cmd":"stop"})"), R"({"ok":true})");
    int st = 0;
    ASSERT_EQ(WaitExitWithin(pid, 30s, &st), 1);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
}

// A daemon on a HOME it has never seen keeps what it writes to this user:
// ~/.quorvane and its files are private. An existing folder keeps its mode.
TEST_F(DaemonRun, NewHomeGetsPrivateDataFolder) {
  for (bool existing : {false, true}) {
    fs::remove_all(home_ / ".quorvane");
    if (existing) {
      fs::create_directories(home_ / ".quorvane");
      fs::permissions(home_ / ".quorvane", fs::perms(0755));
    }
    fs::path log = root_ / (existing ? "existing.log" : "new.log");
    pid_t pid = Start("ws://127.0.0.1:1/ws/host", log, {"-token", "t"}, {"QUORVANE_DEBUG=1"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitLog(log, "auto-resume disabled")) << Log(log);
    std::string port;
    ASSERT_TRUE(RE2::PartialMatch(Log(log), R"(debug: test page at http://127\.0\.0\.1:(\d+))", &port)) << Log(log);
    auto made = pairing::HttpPost("http://127.0.0.1:" + port + "/api/sessions/create", "{}", "application/json", 10s);
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(made->status, 200) << made->body;
    fs::path sessions = home_ / ".quorvane/sessions.json";
    for (int i = 0; i < 500 && !fs::exists(sessions); ++i) std::this_thread::sleep_for(10ms);
    auto mode = [](const fs::path& p) {
      struct stat sb {};
      return ::stat(p.c_str(), &sb) == 0 ? (sb.st_mode & 0777) : 01000u;
    };
    EXPECT_EQ(mode(home_ / ".quorvane"), existing ? 0755u : 0700u);
    EXPECT_EQ(mode(sessions), 0600u);
    EXPECT_EQ(StatusRequest(R"({"cmd":"stop"})"), R"({"ok":true})");
    int st = 0;
    ASSERT_EQ(WaitExitWithin(pid, 30s, &st), 1);
  }
}
