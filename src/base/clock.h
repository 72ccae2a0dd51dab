// One timer facility with an injectable clock. Production code takes a
// base::Clock& (default Clock::Real()); tests pass a FakeClock and Advance it,
// so nothing sleeps for a real timeout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace base {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

// A one-shot timer. Stop prevents a pending run (true when it was pending);
// Reset re-arms it for d from now.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual bool Stop() = 0;
  virtual void Reset(Duration d) = 0;
};

// Cancellation shared between a worker and whoever stops it.
class CancelToken {
 public:
  void Cancel();
  bool Cancelled() const;
  // Waits until cancelled or until pred() is true (pred is checked under the
  // token's lock after every Notify). Returns true when cancelled.
  template <typename Pred>
  bool WaitUntil(Pred pred) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return cancelled_ || pred(); });
    return cancelled_;
  }
  void Notify();  // wakes WaitUntil to look at its predicate again
  std::mutex& mutex() { return mu_; }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  virtual std::chrono::system_clock::time_point WallNow() = 0;
  // Runs fn once, d from now, on the clock's timer thread (a FakeClock runs it
  // inside Advance). fn must not block for long.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;

  // Sleeps d; returns false early when `cancel` is cancelled.
  virtual bool SleepFor(Duration d, CancelToken* cancel = nullptr);

  static Clock& Real();
};

// Runs fn every `period` on `clock`, the first time one period from now, until
// the returned timer is stopped or dropped (Reset(d) moves the next run to d
// from now).
// Runs never overlap: the next is armed when fn returns. What a poller uses
// instead of a sleeping loop.
std::shared_ptr<Timer> Every(Clock& clock, Duration period, std::function<void()> fn);

// A clock that moves only when told. Its wall clock starts at a fixed date.
class FakeClock : public Clock {
 public:
  FakeClock();
  ~FakeClock() override;
  TimePoint Now() override;
  std::chrono::system_clock::time_point WallNow() override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;
  void SetWall(std::chrono::system_clock::time_point t);

  // Moves time forward, running every timer that falls due, in order, on the
  // calling thread.
  void Advance(Duration d);
  // Advance without racing the threads it wakes. It first waits until every
  // thread this clock woke from SleepFor sleeps on a fake clock again (or has
  // ended), then stops at each time a timer falls due, runs that timer and
  // waits so again. A loop woken at its deadline thus reads the deadline as
  // the time, and sleeps again when Step returns. False when a woken thread
  // stayed awake for `settle` (real time); the step is made all the same.
  bool Step(Duration d, std::chrono::milliseconds settle = std::chrono::milliseconds(5000));
  // Sleeps like any clock; a sleeper woken here counts as awake for Step.
  bool SleepFor(Duration d, CancelToken* cancel = nullptr) override;
  // Number of timers that are armed and not yet run.
  size_t Pending();
  // Waits (really) until at least n timers are armed; for tests whose worker
  // arms a timer on another thread. False after `timeout`.
  bool WaitForTimers(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace base
