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
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/process.h"
#include "e2e/keys.h"
#include "relay/ipc_server.h"
#include "relay/manager.h"
#include "relay/shell_target.h"
#include "wire.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace relaytest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
const std::string kBin = QV_BIN_DIR;

struct Host {
  std::string name;
  fs::path home;  // short: a socket path holds at most 107 bytes
  fs::path data;
  e2e::PrivateKey key;
  std::shared_ptr<relay::Manager> mgr;
  std::unique_ptr<relay::IPCServer> ipc;
  std::unique_ptr<Wire> out;  // messages this host sends
  // The session helper its qsh targets start; set before StartPair, which
  // hands it to the manager before any message can arrive.
  std::string helper = kBin + "/ptyhelper";
};

struct RunResult {
  int code = -1;
  std::string out, err;
};

class RelayPair : public ::testing::Test {
 protected:
  // sealed: each host knows the other's key.
  void StartPair(bool sealed, relay::ManagerOptions opts = {}) {
    // Short paths: a socket path holds at most 107 bytes.
    tmp_.emplace("/tmp", "qvr");
    root_ = tmp_->path();
    a_.name = "alpha";
    b_.name = "beta";
    for (Host* h : {&a_, &b_}) {
      h->home = root_ / h->name.substr(0, 1);
      h->data = h->home / "data";
      fs::create_directories(h->home / ".quorvane");
      fs::create_directories(h->data);
    }
    // Both targets run in this process: programs start in beta's HOME. The
    // variables change before any thread of the pair runs.
    env_.insert(env_.begin(), {"HOME", b_.home.string()});
    for (const auto& [name, value] : env_) {
      const char* old = std::getenv(name.c_str());
      saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    for (Host* h : {&a_, &b_}) {
      h->key = *e2e::PrivateKey::Generate();
      h->out = std::make_unique<Wire>(h->name);
      Wire* w = h->out.get();
      h->mgr = relay::Manager::New(h->name, h->data.string(),
                                   [w](const std::string&, std::string_view d) { return w->Send(d); }, h->key, opts);
      relay::ShellOptions shell;
      shell.helper_path = [helper = h->helper] { return helper; };
      h->mgr->OnQSHOpen = [shell](relay::StreamPtr s, relay::OpenPayload p) { relay::HandleQSHOpen(s, p, shell); };
      AddTargets(*h);
      h->ipc = std::make_unique<relay::IPCServer>(h->mgr, (h->home / ".quorvane/relay.sock").string());
      ASSERT_FALSE(h->ipc->Listen());
    }
    a_.out->SetTarget([m = b_.mgr](const std::string& from, const std::string& msg) { m->HandleIncoming(from, msg); });
    b_.out->SetTarget([m = a_.mgr](const std::string& from, const std::string& msg) { m->HandleIncoming(from, msg); });
    a_.mgr->SetOnlineHosts({"beta"});
    b_.mgr->SetOnlineHosts({"alpha"});
    if (sealed) {
      a_.mgr->SetPeerKeys({{"beta", e2e::PublicKeyBase64(b_.key)}});
      b_.mgr->SetPeerKeys({{"alpha", e2e::PublicKeyBase64(a_.key)}});
    }
  }
  // A fixture's own kind handlers, set on each host's manager before any
  // message can reach it.
  virtual void AddTargets(Host& h) {}
  // A variable of this process for the pair's life (the targets run here);
  // called before StartPair.
  void SetEnv(const std::string& name, const std::string& value) { env_.emplace_back(name, value); }
  void TearDown() override {
    for (Host* h : {&a_, &b_}) {
      if (h->ipc) h->ipc->Close();
      if (h->out) h->out->Stop();
      if (h->mgr) h->mgr->Close();
    }
    tmp_.reset();
    // Nothing of the pair runs any more: the variables go back.
    for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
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

  std::vector<std::pair<std::string, std::string>> env_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  std::optional<testsupport::TempDir> tmp_;
  fs::path root_;
  Host a_, b_;
};

using testsupport::LogCapture;

}  // namespace relaytest
