// The usage screen with the real Claude Code under the real ptyhelper, in a
// loopback-only network namespace. Offline, its usage tab shows no usage
// windows (the pinned CLI reads them from its vendor, not from
// ANTHROPIC_BASE_URL), so this covers the start, the folder-trust question,
// typing "/usage", leaving with ESC and counting the empty screens; the
// windows themselves are read in screen_test.cpp from a recorded screen.
//
// Claude Code 2.1.328 runs offline with a temporary HOME whose .claude.json
// has "hasCompletedOnboarding" and the key approved, ANTHROPIC_BASE_URL,
// ANTHROPIC_API_KEY and CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1. It still
// tries hosts of its own, so HTTPS_PROXY and HTTP_PROXY (and
// ANTHROPIC_BASE_URL) point at a local listener that refuses and records
// every request.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "store/store.h"
#include "support/agents.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "terminal/emulator.h"
#include "usage/monitor.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Answers every request with 403 and records its first line.
class RefusingProxy {
 public:
  RefusingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RefusingProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(head.substr(0, head.find("\r\n")));
      }
      const char answer[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(c, answer, sizeof answer - 1);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

TEST(ClaudeUsageScreen, RealClaudeCode) {
  QV_REQUIRE_AGENTS();
  ASSERT_TRUE(testsupport::InLoopbackOnlyNetns());
  testsupport::TempDir tmp;
  const std::filesystem::path root = tmp.path();
  const std::string home = (root / "home").string();
  std::filesystem::create_directories(home);
  const std::string key = "sk-ant-usage-test-0123456789abcdefghijkl";
  ASSERT_FALSE(base::WriteFileAtomic(home + "/.claude.json",
                                     R"({"hasCompletedOnboarding": true, "customApiKeyResponses": {"approved": [")" +
                                         key.substr(key.size() - 20) + R"("]}})",
                                     0600));
  RefusingProxy proxy;
  ASSERT_GT(proxy.port(), 0);
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  testsupport::ScopedEnv env[] = {
      {"HOME", home.c_str()},
      {"ANTHROPIC_BASE_URL", proxy_url.c_str()},
      {"ANTHROPIC_API_KEY", key.c_str()},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"HTTPS_PROXY", proxy_url.c_str()},
      {"HTTP_PROXY", proxy_url.c_str()},
      {"NO_PROXY", nullptr},
      {"TMPDIR", nullptr},
  };
  testsupport::LogCapture log;
  base::FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<usage::DataPtr> readings;
  usage::MonitorOptions o;
  o.store = store::New((root / "data").string());
  o.claude_bin = testsupport::AgentBin("claude");
  o.helper_path = QV_BIN_DIR "/ptyhelper";
  o.clock = &clock;
  o.on_change = [&](usage::DataPtr d) {
    std::lock_guard<std::mutex> lock(mu);
    readings.push_back(std::move(d));
    cv.notify_all();
  };
  usage::Monitor mon(o);
  // Waits (really) until the program's output since the last reading, drawn
  // on an 80 x 24 screen, shows `text` (Claude Code takes a while to start
  // on a loaded machine).
  auto screen = [&] {
    terminal::Emulator em(80, 24);
    em.Write(mon.ScreenOutputForTest());
    return em.ScreenText();
  };
  auto wait_output = [&](const std::string& text, std::chrono::seconds limit = 120s) {
    for (int i = 0; i < limit / 20ms; ++i) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  // Runs the answer wait out (the screen never shows a window).
  auto finish_poll = [&](size_t n) {
    while (true) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (readings.size() >= n) return true;
      }
      if (!clock.WaitForTimers(1, 30s)) return false;
      clock.Advance(2s);
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, 100ms, [&] { return readings.size() >= n; });
    }
  };

  mon.SetRole("claude-poller", true);
  // The start wait ends on the trust question; the answer gets a start wait
  // of its own. An answer typed before Claude Code reads its keyboard (a
  // fraction of a second after it draws the question) is lost: the question
  // is then answered again after that wait.
  ASSERT_TRUE(wait_output("Yes, I trust this folder")) << screen();
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(10s);
  ASSERT_TRUE(log.WaitFor("usage-monitor: answered folder-trust question", 60s)) << screen();
  if (!wait_output("shift+tab to cycle", 20s)) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(10s);
    ASSERT_TRUE(log.WaitCount("usage-monitor: answered folder-trust question", 2, 60s));
    ASSERT_TRUE(wait_output("shift+tab to cycle")) << "the prompt after the trust question:\n" << screen();
  }
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(10s);  // "/usage" goes in
  for (size_t poll = 1; poll <= 3; ++poll) {
    if (poll > 1) {
      ASSERT_TRUE(clock.WaitForTimers(1));
      clock.Advance(180s);
    }
    ASSERT_TRUE(wait_output("Esc to close")) << "poll " << poll << ": the usage tab";
    ASSERT_TRUE(finish_poll(poll)) << "poll " << poll;
    {
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_TRUE(readings.back()->Entries.empty()) << "no window offline";
    }
    // ESC leaves the tab: the prompt is drawn again.
    ASSERT_TRUE(wait_output("shift+tab to cycle")) << "poll " << poll << ": back at the prompt";
  }
  EXPECT_FALSE(log.Has("respawning"));
  EXPECT_LE(log.Count("usage-monitor: answered folder-trust question"), 2);
  // Three empty screens in a row: the fourth poll replaces the program.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(180s);
  EXPECT_TRUE(log.WaitFor("usage-monitor: respawning PTY after 3 failures", 30s));
  mon.Stop();
  EXPECT_EQ(mon.HelperPidForTest(), -1);

  // Nothing left 127.0.0.1: what Claude Code tried went to the listener.
  for (const auto& r : proxy.Requests()) {
    std::cout << "refused: " << r << "\n";
    EXPECT_EQ(r.find("api.anthropic.com/api/oauth/usage"), std::string::npos) << r;
  }
  testsupport::KillProcessesUnder(root.string());
}

}  // namespace
