// The daemon as a user starts it: a real quorvane-host process against the
// stand-in portal, each test with its own HOME.
#include <gtest/gtest.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "pairing/http_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
const std::string kBin = QV_BIN_DIR;

std::string ReadLine(int fd, std::string* pending, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto nl = pending->find('\n'); nl != std::string::npos) {
      std::string line = pending->substr(0, nl);
      pending->erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return "";
    pending->append(buf, static_cast<size_t>(n));
  }
}

class DevPortal {
 public:
  explicit DevPortal(std::vector<std::string> flags) {
    base::SpawnOptions opts;
    opts.argv = {kBin + "/quorvane-devportal", "-listen", "127.0.0.1:0"};
    opts.argv.insert(opts.argv.end(), flags.begin(), flags.end());
    opts.stdout_mode = base::StdioMode::kPipe;
    opts.new_process_group = true;
    auto child = base::Spawn(opts);
    EXPECT_TRUE(child.ok());
    if (!child.ok()) return;
    child_ = *child;
    std::string pending;
    for (;;) {
      std::string line = ReadLine(child_.stdout_fd, &pending, 20s);
      if (line.empty() || line == "ready") break;
      std::string port;
      if (RE2::FullMatch(line, R"(listening ws://127\.0\.0\.1:(\d+))", &port)) base_ = "http://127.0.0.1:" + port;
    }
  }
  ~DevPortal() {
    if (child_.pid > 0) {
      base::KillGroup(child_.pid, SIGTERM);
      base::WaitExit(child_.pid);
      ::close(child_.stdout_fd);
    }
  }
  std::string ws() const { return "ws" + base_.substr(4) + "/ws/host"; }
  base::Json Get(const std::string& path) {
    auto r = pairing::HttpGet(base_ + path, 10s);
    if (!r.ok() || r->status != 200) return base::Json();
    auto j = base::ParseJSON(r->body);
    return j.ok() ? *j : base::Json();
  }

 private:
  base::Child child_;
  std::string base_;
};

class DaemonRun : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qv-run-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    home_ = root_ / "home";
    fs::create_directories(home_ / ".local/bin");
    fs::create_directories(root_ / "bin");
  }
  void TearDown() override {
    for (pid_t pid : pids_) {
      if (base::TryWait(pid)) continue;
      ::kill(pid, SIGKILL);
      base::WaitExit(pid);
    }
    fs::remove_all(root_);
  }
  void Script(const fs::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  // Starts `quorvane-host run` with its log in `log`.
  pid_t Start(const std::string& portal, const fs::path& log, std::vector<std::string> flags = {}) {
    base::SpawnOptions opts;
    opts.argv = {kBin + "/quorvane-host", "run"};
    opts.argv.insert(opts.argv.end(), flags.begin(), flags.end());
    opts.env = Env(portal, log);
    opts.new_process_group = true;
    opts.stderr_mode = base::StdioMode::kInherit;
    auto child = base::Spawn(opts);
    EXPECT_TRUE(child.ok());
    pids_.push_back(child->pid);
    return child->pid;
  }
  std::vector<std::string> Env(const std::string& portal, const fs::path& log) {
    return {"HOME=" + home_.string(), "PATH=" + (root_ / "bin").string() + ":/usr/bin:/bin",
            "QUORVANE_PORTAL=" + portal, "QUORVANE_LOG_FILE=" + log.string(), "DISPLAY=:99"};
  }
  std::string Log(const fs::path& log) {
    std::stringstream ss;
    ss << std::ifstream(log).rdbuf();
    return ss.str();
  }
  bool WaitLog(const fs::path& log, const std::string& text, std::chrono::seconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Log(log).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string StatusRequest(const std::string& request) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (home_ / ".quorvane/status.sock").string();
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return "";
    }
    (void)!::write(fd, request.data(), request.size());
    std::string pending;
    std::string line = ReadLine(fd, &pending, 10s);
    ::close(fd);
    return line;
  }
  int WaitExitWithin(pid_t pid, std::chrono::seconds limit, int* status) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      pid_t r = ::waitpid(pid, status, WNOHANG);
      if (r == pid) return 1;
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }
  // Waits until the process catches SIGINT and SIGTERM (its last start-up
  // step), read from /proc so no test races the registration.
  bool WaitSignalsCaught(pid_t pid) {
    for (int i = 0; i < 3000; ++i) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/status");
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("SigCgt:", 0) != 0) continue;
        unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        if ((mask & (1ULL << (SIGINT - 1))) && (mask & (1ULL << (SIGTERM - 1)))) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  fs::path root_, home_;
  std::vector<pid_t> pids_;
};

TEST_F(DaemonRun, StartsInOrderConnectsRefusesSecondAndStops) {
  DevPortal portal({"-token", "tok-1"});
  Script(home_ / ".local/bin/codex", "echo 'codex-cli 0.31.0'");
  fs::path log = root_ / "daemon.log";
  // The daemon's standard error is this test's; its lines also go to the file
  // through a shell redirect.
  base::SpawnOptions opts;
  opts.argv = {"/bin/sh", "-c", "exec \"$0\" run -token tok-1 -name 'my desk' 2>\"$QUORVANE_LOG_FILE\"",
               kBin + "/quorvane-host"};
  opts.env = Env(portal.ws(), log);
  opts.new_process_group = true;
  auto child = base::Spawn(opts);
  ASSERT_TRUE(child.ok());
  pid_t pid = child->pid;
  pids_.push_back(pid);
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

  // The status follows the connection.
  std::string status = StatusRequest(R"({"cmd":"status"})");
  EXPECT_NE(status.find(R"("state":"connected")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("paired":true)"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("uiPort":)"), std::string::npos) << status;

  // A second daemon of this user is refused.
  base::SpawnOptions second;
  second.argv = {kBin + "/quorvane-host", "run"};
  second.env = Env(portal.ws(), root_ / "second.log");
  second.stderr_mode = base::StdioMode::kPipe;
  auto r = base::Run(second, std::chrono::seconds(30));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_NE(r->err.find("quorvane-host: another instance is already running (pid=" + std::to_string(pid) +
                        ") \u2014 refusing to start"),
            std::string::npos)
      << r->err;

  // Stop through the status socket: the shutdown, exit 0.
  EXPECT_EQ(StatusRequest(R"({"cmd":"stop"})"), R"({"ok":true})");
  int st = 0;
  ASSERT_EQ(WaitExitWithin(pid, 30s, &st), 1);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_NE(Log(log).find("shutting down"), std::string::npos);
}

TEST_F(DaemonRun, StatusFollowsTheRealPortalConnection) {
  // Nothing listens on the portal's port: the daemon keeps trying and says so.
  fs::path log = root_ / "unreachable.log";
  base::SpawnOptions opts;
  opts.argv = {"/bin/sh", "-c", "exec \"$0\" run -token t 2>\"$QUORVANE_LOG_FILE\"", kBin + "/quorvane-host"};
  opts.env = Env("ws://127.0.0.1:1/ws/host", log);
  opts.new_process_group = true;
  auto child = base::Spawn(opts);
  ASSERT_TRUE(child.ok());
  pids_.push_back(child->pid);
  ASSERT_TRUE(WaitLog(log, "auto-resume disabled")) << Log(log);
  ASSERT_TRUE(WaitSignalsCaught(child->pid));
  std::string status = StatusRequest(R"({"cmd":"status"})");
  EXPECT_NE(status.find(R"("state":"connecting")"), std::string::npos) << status;
  EXPECT_EQ(StatusRequest(R"({"cmd":"stop"})"), R"({"ok":true})");
  int st = 0;
  ASSERT_EQ(WaitExitWithin(child->pid, 30s, &st), 1);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST_F(DaemonRun, SignalsBeforeTheLastStepEndAtOnceAfterItShutDown) {
  DevPortal portal({});
  // A keyboard probe that hangs holds the start-up at the keymap step.
  fs::path mark = root_ / "probe.pid";
  Script(root_ / "bin" / "setxkbmap", "echo $$ > " + mark.string() + "\nexec sleep 30");
  fs::path log = root_ / "early.log";
  base::SpawnOptions opts;
  opts.argv = {"/bin/sh", "-c", "exec \"$0\" run 2>\"$QUORVANE_LOG_FILE\"", kBin + "/quorvane-host"};
  opts.env = Env(portal.ws(), log);
  opts.new_process_group = true;
  auto child = base::Spawn(opts);
  ASSERT_TRUE(child.ok());
  pids_.push_back(child->pid);
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(mark) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(mark));
  ::kill(child->pid, SIGTERM);
  int st = 0;
  ASSERT_EQ(WaitExitWithin(child->pid, 10s, &st), 1);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
  EXPECT_EQ(Log(log).find("shutting down"), std::string::npos);
  base::KillGroup(child->pid, SIGKILL);  // the hanging probe
  std::string probe;
  std::ifstream(mark) >> probe;
  if (!probe.empty()) ::kill(std::stoi(probe), SIGKILL);

  // After the last step SIGINT leads to the shutdown and exit 0.
  fs::remove(root_ / "bin" / "setxkbmap");
  fs::path log2 = root_ / "late.log";
  opts.env = Env(portal.ws(), log2);
  auto again = base::Spawn(opts);
  ASSERT_TRUE(again.ok());
  pids_.push_back(again->pid);
  ASSERT_TRUE(WaitLog(log2, "auto-resume disabled")) << Log(log2);
  ASSERT_TRUE(WaitSignalsCaught(again->pid));
  ::kill(again->pid, SIGINT);
  ASSERT_EQ(WaitExitWithin(again->pid, 30s, &st), 1);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << Log(log2);
  EXPECT_NE(Log(log2).find("shutting down"), std::string::npos);
}

}  // namespace

// The debug page exists only when QUORVANE_DEBUG is exactly "1".
TEST_F(DaemonRun, DebugPageOnlyWithDebugExactlyOne) {
  for (std::string value : {"true", "1"}) {
    fs::path log = root_ / ("debug-" + value + ".log");
    base::SpawnOptions opts;
    opts.argv = {"/bin/sh", "-c", "exec \"$0\" run -token t 2>\"$QUORVANE_LOG_FILE\"", kBin + "/quorvane-host"};
    opts.env = Env("ws://127.0.0.1:1/ws/host", log);
    opts.env->push_back("QUORVANE_DEBUG=" + value);
    opts.new_process_group = true;
    auto child = base::Spawn(opts);
    ASSERT_TRUE(child.ok());
    pids_.push_back(child->pid);
    ASSERT_TRUE(WaitLog(log, "auto-resume disabled")) << Log(log);
    ASSERT_TRUE(WaitSignalsCaught(child->pid));
    bool shown = Log(log).find("debug: test page at http://127.0.0.1:") != std::string::npos;
    EXPECT_EQ(shown, value == "1") << value << "\n" << Log(log);
    EXPECT_EQ(StatusRequest(R"({"cmd":"stop"})"), R"({"ok":true})");
    int st = 0;
    ASSERT_EQ(WaitExitWithin(child->pid, 30s, &st), 1);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
}
