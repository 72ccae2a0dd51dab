// The daemon as a user starts it: a real quorvane-host process against the
// stand-in portal (a real quorvane-devportal process), each test with its own
// HOME.
#pragma once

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

namespace daemontest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
const std::string kBin = QV_BIN_DIR;

inline std::string ReadLine(int fd, std::string* pending, std::chrono::milliseconds wait) {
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
  ~DevPortal() { Stop(); }
  // Ends the stand-in portal process (the daemon loses its connection).
  void Stop() {
    if (child_.pid > 0) {
      base::KillGroup(child_.pid, SIGTERM);
      base::WaitExit(child_.pid);
      ::close(child_.stdout_fd);
      child_.pid = -1;
    }
  }
  std::string ws() const { return "ws" + base_.substr(4) + "/ws/host"; }
  base::Json Get(const std::string& path) {
    auto r = pairing::HttpGet(base_ + path, 10s);
    if (!r.ok() || r->status != 200) return base::Json();
    auto j = base::ParseJSON(r->body);
    return j.ok() ? *j : base::Json();
  }
  base::Json Post(const std::string& path, const base::Json& body) {
    auto r = pairing::HttpPost(base_ + path, base::Marshal(body), "application/json", 10s);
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

}  // namespace daemontest
