// What bounds an operation that may wait (on a child process, say): an
// optional deadline and a stop request from another thread.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

namespace base {

struct Context {
  using Clock = std::chrono::steady_clock;

  std::optional<Clock::time_point> deadline;  // none: no limit
  std::stop_token stop;                       // default: never stopped

  static Context WithTimeout(Clock::duration d, std::stop_token stop = {}) {
    return Context{Clock::now() + d, std::move(stop)};
  }
  static Context WithDeadline(Clock::time_point t, std::stop_token stop = {}) { return Context{t, std::move(stop)}; }

  bool Cancelled() const { return stop.stop_requested(); }
  bool Expired() const { return deadline && Clock::now() >= *deadline; }
};

}  // namespace base
