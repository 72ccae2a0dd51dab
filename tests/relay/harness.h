// Two relay managers in one process, joined by one ordered delivery thread
// per direction (with drop, duplicate and delay options), each with its own
// relay socket on a short temporary HOME; the real companion commands and
// ptyhelper run as children against them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/process.h"
#include "e2e/keys.h"
#include "relay/ipc_server.h"
#include "relay/manager.h"
#include "relay/shell_target.h"

namespace relaytest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
const std::string kBin = QV_BIN_DIR;

// One direction of a link: messages from one manager reach the other in
// order on one thread.
class Wire {
 public:
  struct Options {
    // Return true to drop the message (n counts messages from 0).
    std::function<bool(size_t n, const std::string& msg)> drop;
    std::function<bool(size_t n, const std::string& msg)> duplicate;
    std::chrono::milliseconds delay{0};
  };

  Wire(std::string from) : from_(std::move(from)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Wire() { Stop(); }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      stop_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }
  void SetTarget(std::shared_ptr<relay::Manager> to) {
    std::lock_guard<std::mutex> lock(mu_);
    to_ = std::move(to);
  }
  void SetOptions(Options o) {
    std::lock_guard<std::mutex> lock(mu_);
    opts_ = std::move(o);
  }
  // False when the link is "down".
  base::Error Send(std::string_view data) {
    std::lock_guard<std::mutex> lock(mu_);
    if (down_) return base::Error("no P2P connection");
    size_t n = count_++;
    std::string msg(data);
    if (opts_.drop && opts_.drop(n, msg)) return {};
    q_.push_back(msg);
    if (opts_.duplicate && opts_.duplicate(n, msg)) q_.push_back(msg);
    cv_.notify_all();
    return {};
  }
  void SetDown(bool down) {
    std::lock_guard<std::mutex> lock(mu_);
    down_ = down;
  }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }
  void KeepLog(bool keep) {
    std::lock_guard<std::mutex> lock(mu_);
    keep_log_ = keep;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !q_.empty(); });
      if (stop_) return;
      std::string msg = std::move(q_.front());
      q_.pop_front();
      auto to = to_;
      auto delay = opts_.delay;
      if (keep_log_) log_.push_back(msg);
      lock.unlock();
      if (delay.count()) std::this_thread::sleep_for(delay);
      if (to) to->HandleIncoming(from_, msg);
      lock.lock();
    }
  }

  std::string from_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  std::shared_ptr<relay::Manager> to_;
  Options opts_;
  bool stop_ = false;
  bool down_ = false;
  bool keep_log_ = false;
  size_t count_ = 0;
  std::vector<std::string> log_;
  std::thread thread_;
};

struct Host {
  std::string name;
  fs::path home;  // short: a socket path holds at most 107 bytes
  fs::path data;
  e2e::PrivateKey key;
  std::shared_ptr<relay::Manager> mgr;
  std::unique_ptr<relay::IPCServer> ipc;
  std::unique_ptr<Wire> out;  // messages this host sends
};

struct RunResult {
  int code = -1;
  std::string out, err;
};

class RelayPair : public ::testing::Test {
 protected:
  // sealed: each host knows the other's key.
  void StartPair(bool sealed, relay::ManagerOptions opts = {}) {
    root_ = fs::path("/tmp") / ("qvr" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(root_);
    a_.name = "alpha";
    b_.name = "beta";
    for (Host* h : {&a_, &b_}) {
      h->home = root_ / h->name.substr(0, 1);
      h->data = h->home / "data";
      fs::create_directories(h->home / ".quorvane");
      fs::create_directories(h->data);
      h->key = *e2e::PrivateKey::Generate();
      h->out = std::make_unique<Wire>(h->name);
      Wire* w = h->out.get();
      h->mgr = relay::Manager::New(h->name, h->data.string(),
                                   [w](const std::string&, std::string_view d) { return w->Send(d); }, h->key, opts);
      relay::ShellOptions shell;
      shell.helper_path = [] { return kBin + "/ptyhelper"; };
      h->mgr->OnQSHOpen = [shell](relay::StreamPtr s, relay::OpenPayload p) { relay::HandleQSHOpen(s, p, shell); };
      h->ipc = std::make_unique<relay::IPCServer>(h->mgr, (h->home / ".quorvane/relay.sock").string());
      ASSERT_FALSE(h->ipc->Listen());
    }
    // Both targets run in this process: programs start in beta's HOME.
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    ::setenv("HOME", b_.home.c_str(), 1);
    a_.out->SetTarget(b_.mgr);
    b_.out->SetTarget(a_.mgr);
    a_.mgr->SetOnlineHosts({"beta"});
    b_.mgr->SetOnlineHosts({"alpha"});
    if (sealed) {
      a_.mgr->SetPeerKeys({{"beta", e2e::PublicKeyBase64(b_.key)}});
      b_.mgr->SetPeerKeys({{"alpha", e2e::PublicKeyBase64(a_.key)}});
    }
  }
  void TearDown() override {
    for (Host* h : {&a_, &b_}) {
      if (h->ipc) h->ipc->Close();
      if (h->out) h->out->Stop();
    }
    if (!root_.empty()) fs::remove_all(root_);
    if (!saved_home_.empty()) ::setenv("HOME", saved_home_.c_str(), 1);
  }
  // Runs a shell line with $Q the executable and HOME the host's.
  RunResult Sh(const Host& h, const std::string& line, std::chrono::seconds limit = 60s) {
    base::SpawnOptions opts;
    opts.argv = {"/bin/sh", "-c", line};
    opts.env = std::vector<std::string>{"HOME=" + h.home.string(), "PATH=/usr/bin:/bin",
                                        "Q=" + kBin + "/quorvane-host"};
    opts.dir = h.home.string();  // files a command makes stay in this test's folder
    opts.stdin_mode = base::StdioMode::kNull;
    opts.stdout_mode = base::StdioMode::kPipe;
    opts.stderr_mode = base::StdioMode::kPipe;
    auto r = base::Run(opts, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {};
    EXPECT_FALSE(r->timed_out) << line;
    return RunResult{r->exit_code, r->out, r->err};
  }

  static inline int counter_ = 0;
  std::string saved_home_;
  fs::path root_;
  Host a_, b_;
};

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    base::SetLogSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { base::SetLogSink(nullptr); }
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Has(text)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace relaytest
