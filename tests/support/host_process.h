// The built executables as a user starts them: quorvane-host processes with
// a HOME of the test's, each in a process group of its own with its standard
// error in a log file, and the stand-in portal (quorvane-devportal). Needs
// QV_BIN_DIR (set for every test binary) and re2.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/http.h"

namespace testsupport {

inline std::string BinDir() { return QV_BIN_DIR; }
inline std::string HostBin() { return BinDir() + "/quorvane-host"; }

// Reads one line from fd, waiting at most `wait`; "" on end or time-out.
// `pending` keeps what was read past the line.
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

// What a log file holds now ("" while it does not exist).
inline std::string ReadLog(const std::string& path) {
  std::stringstream ss;
  ss << std::ifstream(path).rdbuf();
  return ss.str();
}

// How often the log file holds `text` now.
inline size_t CountLog(const std::string& path, const std::string& text) {
  const std::string log = ReadLog(path);
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
  return n;
}

// Waits (really) until the log file holds `text` at least `count` times.
inline bool WaitLog(const std::string& path, const std::string& text,
                    std::chrono::milliseconds limit = std::chrono::seconds(30), size_t count = 1) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (CountLog(path, text) >= count) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A running quorvane-devportal on a free loopback port, ended with its
// process group.
class DevPortal {
 public:
  explicit DevPortal(const std::vector<std::string>& flags) {
    base::SpawnOptions opts;
    opts.argv = {BinDir() + "/quorvane-devportal", "-listen", "127.0.0.1:0"};
    opts.argv.insert(opts.argv.end(), flags.begin(), flags.end());
    opts.stdout_mode = base::StdioMode::kPipe;
    opts.new_process_group = true;
    auto child = base::Spawn(opts);
    EXPECT_TRUE(child.ok()) << child.error().message();
    if (!child.ok()) return;
    child_ = *child;
    std::string pending;
    for (;;) {
      std::string line = ReadLine(child_.stdout_fd, &pending, std::chrono::seconds(20));
      if (line.empty() || line == "ready") break;
      std::string port;
      if (RE2::FullMatch(line, R"(listening ws://127\.0\.0\.1:(\d+))", &port)) base_ = "http://127.0.0.1:" + port;
    }
    EXPECT_FALSE(base_.empty()) << "devportal did not start";
  }
  ~DevPortal() { Stop(); }
  DevPortal(const DevPortal&) = delete;
  DevPortal& operator=(const DevPortal&) = delete;

  // Ends the stand-in portal process (a daemon loses its connection).
  void Stop() {
    if (child_.pid > 0) {
      base::KillGroup(child_.pid, SIGTERM);
      base::WaitExit(child_.pid);
      ::close(child_.stdout_fd);
      child_.pid = -1;
    }
  }
  const std::string& base() const { return base_; }
  std::string ws() const { return "ws" + base_.substr(4) + "/ws/host"; }
  // The test requests: a reply other than 200 fails the test and gives null.
  base::Json Get(const std::string& path) {
    auto r = base::HttpGet(base_ + path, std::chrono::seconds(10));
    EXPECT_TRUE(r.ok() && r->status == 200) << path << ": " << (r.ok() ? r->body : r.error().message());
    return Reply(r);
  }
  base::Json Post(const std::string& path, const base::Json& body) {
    auto r = base::HttpPost(base_ + path, base::Marshal(body), "application/json", std::chrono::seconds(10));
    EXPECT_TRUE(r.ok() && r->status == 200) << path << ": " << (r.ok() ? r->body : r.error().message());
    return Reply(r);
  }

 private:
  static base::Json Reply(const base::Result<base::HttpResult>& r) {
    if (!r.ok() || r->status != 200) return base::Json();
    auto j = base::ParseJSON(r->body);
    return j.ok() ? *j : base::Json();
  }

  base::Child child_;
  std::string base_;
};

// `quorvane-host args...` with `env`, its output on pipes.
inline base::SpawnOptions PipedHost(const std::vector<std::string>& args, std::vector<std::string> env) {
  base::SpawnOptions opts;
  opts.argv = {HostBin()};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = std::move(env);
  opts.stdout_mode = base::StdioMode::kPipe;
  opts.stderr_mode = base::StdioMode::kPipe;
  return opts;
}

// Runs `quorvane-host args...` to its end (a minute at most) with its output
// captured.
inline base::RunResult RunHost(const std::vector<std::string>& args, std::vector<std::string> env) {
  auto r = base::Run(PipedHost(args, std::move(env)), std::chrono::seconds(60));
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : base::RunResult{};
}

// The options that start `bin args...` (the built quorvane-host unless
// named) with `env` as its whole environment and its standard error in `log`
// (appended to when `append`), in a process group of its own. The pid is the
// host's own: the shell that opens the log execs it.
inline base::SpawnOptions LoggedHost(const std::vector<std::string>& args, std::vector<std::string> env,
                                     const std::string& log, bool append = false,
                                     const std::string& bin = HostBin()) {
  base::SpawnOptions opts;
  opts.argv = {"/bin/sh", "-c", std::string("log=$1; shift; exec \"$0\" \"$@\" 2") + (append ? ">>" : ">") + "\"$log\"",
               bin, log};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = std::move(env);
  opts.new_process_group = true;
  return opts;
}

// A daemon as the end-to-end tests start it: `run -name <name> -token dev
// -shell /bin/sh`, the portal and HOME taken from `env`. The caller owns the
// process (ends it with its group and reaps it). The pid, or -1 and a failed
// test.
inline pid_t StartRoadHost(const std::string& name, std::vector<std::string> env, const std::string& log,
                           bool append = false, const std::string& bin = HostBin()) {
  auto child = base::Spawn(
      LoggedHost({"run", "-name", name, "-token", "dev", "-shell", "/bin/sh"}, std::move(env), log, append, bin));
  EXPECT_TRUE(child.ok()) << child.error().message();
  return child.ok() ? child->pid : -1;
}

// The host processes of one test. Each runs in a process group of its own;
// whatever still runs when the test ends is killed with its group and reaped.
class HostProcesses {
 public:
  HostProcesses() = default;
  ~HostProcesses() { KillAll(); }
  HostProcesses(const HostProcesses&) = delete;
  HostProcesses& operator=(const HostProcesses&) = delete;

  // Starts `quorvane-host args...` with `env`; its standard error goes to
  // `log` (appended to when `append`). The pid is the host's own (the shell
  // that opens the log execs it). -1 (and a failed test) when it cannot start.
  pid_t Start(const std::vector<std::string>& args, std::vector<std::string> env, const std::string& log,
              bool append = false) {
    return Spawn(LoggedHost(args, std::move(env), log, append));
  }
  // Starts `quorvane-host args...` with its standard output and error on
  // pipes (the caller reads and closes them).
  base::Result<base::Child> StartPiped(const std::vector<std::string>& args, std::vector<std::string> env) {
    base::SpawnOptions opts = PipedHost(args, std::move(env));
    opts.new_process_group = true;
    auto child = base::Spawn(opts);
    if (child.ok()) pids_.push_back(child->pid);
    return child;
  }
  // Starts any program the same way (its own process group, ended with the test).
  pid_t Spawn(base::SpawnOptions opts) {
    opts.new_process_group = true;
    auto child = base::Spawn(opts);
    EXPECT_TRUE(child.ok()) << child.error().message();
    if (!child.ok()) return -1;
    pids_.push_back(child->pid);
    return child->pid;
  }
  // Sends `sig` to the process's group and waits for the process to end.
  static int Stop(pid_t pid, int sig = SIGTERM) {
    base::KillGroup(pid, sig);
    return base::WaitExit(pid);
  }
  // Waits up to `limit` for the process to end; true with its wait status.
  static bool WaitExitWithin(pid_t pid, std::chrono::milliseconds limit, int* status) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (::waitpid(pid, status, WNOHANG) == pid) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Kills every group whose leader has not been reaped yet, and reaps it.
  void KillAll() {
    for (pid_t pid : pids_) {
      if (base::TryWait(pid)) continue;
      base::KillGroup(pid, SIGKILL);
      base::WaitExit(pid);
    }
    pids_.clear();
  }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace testsupport
