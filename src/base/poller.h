// Repeating blocking work on a timer: a poller that runs programs or waits
// on the network. Between runs there is only an armed timer (no sleeping
// thread); each run gets a thread of its own, named for its role, and the
// next run is armed when it returns, so runs never overlap. Stop waits for
// a run under way.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"

namespace base {

class Poller {
 public:
  // `role` names the threads the runs use.
  Poller(Clock& clock, Duration period, std::string role);
  ~Poller();  // Stop()
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Runs fn every period, the first time one period from now or, with
  // `now`, at once.
  void Start(std::function<void()> fn, bool now = false);
  // No run starts after it; waits for the one under way (not from inside it).
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace base
