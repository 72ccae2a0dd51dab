// What the peer tests share: an in-process stand-in portal, a host-side
// portal client, a client-side portal WebSocket, and captured log lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "devportal/server.h"
#include "signaling/client.h"
#include "signaling/envelope.h"
#include "signaling/websocket.h"
#include "support/log_capture.h"

namespace peertest {

using namespace std::chrono_literals;

// Waits (polling) until pred() holds; false after `timeout`.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 20s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

using testsupport::LogCapture;

inline std::unique_ptr<devportal::Server> StartPortal() {
  devportal::Options o;
  o.ping_interval = 2s;  // keeps the hosts' read deadline away
  auto s = devportal::Server::Start({}, std::move(o));
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
  return s.ok() ? std::move(*s) : nullptr;
}

// A host's portal client, not yet connected.
inline std::unique_ptr<signaling::Client> HostClient(devportal::Server& portal, const std::string& name) {
  return std::make_unique<signaling::Client>(portal.ws_url() + "/ws/host?name=" + name + "&version=v0.9.12", "dev");
}

// Starts it with `dispatch` for every envelope; waits until it is connected.
inline void ConnectHost(signaling::Client& c, std::function<void(const signaling::Envelope&)> dispatch) {
  c.OnMessage = std::move(dispatch);
  c.Connect();
  EXPECT_TRUE(Eventually([&] { return c.Connected(); })) << "host " << c.url() << " never connected";
}

// The portal side of one client device: a WebSocket on /ws/client.
class ClientSocket {
 public:
  static std::unique_ptr<ClientSocket> Dial(devportal::Server& portal, const std::string& id) {
    signaling::WebSocketOptions o;
    o.use_env_proxy = false;
    auto c = signaling::DialWebSocket({portal.ws_url() + "/ws/client?id=" + id, {}}, o);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
    if (!c.ok()) return nullptr;
    auto s = std::unique_ptr<ClientSocket>(new ClientSocket());
    s->conn_ = std::move(*c);
    s->reader_ = std::thread([p = s.get()] { p->Read(); });
    return s;
  }
  ~ClientSocket() {
    conn_->ForceClose();
    reader_.join();
  }
  void Send(const std::string& type, const std::string& to, const base::Json& payload) {
    base::Json env = {{"type", type}, {"to", to}, {"payload", payload}};
    std::lock_guard<std::mutex> lock(writeMu_);
    EXPECT_FALSE(conn_->Write(base::Marshal(env)));
  }
  // The next envelope of that type not yet taken.
  std::optional<base::Json> Next(const std::string& type, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<base::Json> out;
    cv_.wait_for(lock, timeout, [&] {
      for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
        if ((*it).value("type", "") == type) {
          out = *it;
          inbox_.erase(it);
          return true;
        }
      }
      return false;
    });
    return out;
  }
  std::vector<base::Json> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return {inbox_.begin(), inbox_.end()};
  }
  // Called on the reader thread for each envelope (before it is queued);
  // returning true consumes it.
  void OnEnvelope(std::function<bool(const base::Json&)> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(fn);
  }

 private:
  ClientSocket() = default;
  void Read() {
    while (true) {
      auto m = conn_->Read();
      if (!m.ok()) return;
      auto j = base::ParseJSON(*m);
      if (!j.ok() || !j->is_object() || j->value("type", "") == "ping") continue;
      std::function<bool(const base::Json&)> hook;
      {
        std::lock_guard<std::mutex> lock(mu_);
        hook = hook_;
      }
      if (hook && hook(*j)) continue;
      std::lock_guard<std::mutex> lock(mu_);
      inbox_.push_back(*j);
      cv_.notify_all();
    }
  }

  std::unique_ptr<signaling::Conn> conn_;
  std::thread reader_;
  std::mutex writeMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Json> inbox_;
  std::function<bool(const base::Json&)> hook_;
};

inline size_t CountEntries(const char* dir) {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    n++;
  }
  return n;
}

}  // namespace peertest
