// One direction of an in-process link between two hosts: messages reach the
// other side in order on one thread, with drop, duplicate and delay options
// and a "down" switch, as the host link between two daemons would carry them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/thread.h"

namespace relaytest {

class Wire {
 public:
  struct Options {
    // Return true to drop the message (n counts messages from 0).
    std::function<bool(size_t n, const std::string& msg)> drop;
    std::function<bool(size_t n, const std::string& msg)> duplicate;
    // Changes a message on its way (a byte flipped by a faulty path).
    std::function<void(size_t n, std::string& msg)> alter;
    std::chrono::milliseconds delay{0};
  };

  using Deliver = std::function<void(const std::string& from, const std::string& msg)>;

  explicit Wire(std::string from) : from_(std::move(from)) {
    thread_ = base::Thread("test-wire", [this] { Run(); });
  }
  ~Wire() { Stop(); }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      stop_ = true;
      cv_.notify_all();
    }
    thread_ = base::Thread();
  }
  // Where delivered messages go (the receiving host's handler).
  void SetTarget(Deliver to) {
    std::lock_guard<std::mutex> lock(mu_);
    to_ = std::move(to);
  }
  void SetOptions(Options o) {
    std::lock_guard<std::mutex> lock(mu_);
    opts_ = std::move(o);
  }
  // Fails when the link is "down".
  base::Error Send(std::string_view data) {
    std::lock_guard<std::mutex> lock(mu_);
    if (down_) return base::Error("no P2P connection");
    size_t n = count_++;
    std::string msg(data);
    if (opts_.drop && opts_.drop(n, msg)) return {};
    if (opts_.alter) opts_.alter(n, msg);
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
  // Messages waiting for delivery.
  size_t Queued() {
    std::lock_guard<std::mutex> lock(mu_);
    return q_.size() + (busy_ ? 1 : 0);
  }
  // Waits (really) until every sent message was delivered.
  bool Drain(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (Queued() > 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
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
      busy_ = true;
      auto to = to_;
      auto delay = opts_.delay;
      if (keep_log_) log_.push_back(msg);
      lock.unlock();
      if (delay.count()) std::this_thread::sleep_for(delay);
      if (to) to(from_, msg);
      lock.lock();
      busy_ = false;
    }
  }

  std::string from_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  Deliver to_;
  Options opts_;
  bool stop_ = false;
  bool down_ = false;
  bool busy_ = false;
  bool keep_log_ = false;
  size_t count_ = 0;
  std::vector<std::string> log_;
  base::Thread thread_;
};

}  // namespace relaytest
