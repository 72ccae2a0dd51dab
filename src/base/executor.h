// The daemon's runtime: what runs where.
//
// - Network I/O and timers run on one shared executor: an io_context run by a
//   small pool of named threads ("io-pool-1", "io-pool-2"). Handlers posted to
//   it must not block for long; a handler that waits for something (a lock held
//   across a blocking call, a reply) stalls every connection on the pool.
// - Work that must stay in order (per connection, channel or session) goes to
//   a Strand: its handlers run one at a time, in the order they were posted,
//   on any of the pool's threads.
// - Timers: Clock::Real().AfterFunc arms an asio timer on the shared executor;
//   its callbacks run one at a time on the clock's own strand, as they always
//   did on a single timer thread. A FakeClock runs them inside Advance, so
//   tests drive time without sleeping. base::Every (base/clock.h) repeats a
//   callback on a clock: a poller without a sleeping loop.
// - Blocking work (a pipe reader, a channel worker draining its queue,
//   closing engine connections) runs on a base::Thread (base/thread.h): one
//   thread, named for its role when it is made, owned by the component that
//   started it and joined by that component when it stops. Short tasks go to
//   a base::TaskGroup, which waits for them when it closes.
//
// Locks: posting (Post, Strand::Post, AfterFunc, Timer::Stop) takes only the
// executor's internal locks and may be done while holding any lock of the
// caller's. A handler may take a component's lock; a component never joins a
// thread, closes a TaskGroup or shuts an executor down while holding a lock
// that the work it waits for may take. Lock order: component locks, then the
// executor's (internal, never held while a handler runs).
//
// Shutdown: a component stops its timers and strands' work (Stop, Cancel) and
// joins its threads in its Close. The daemon shuts the shared executor down
// last; handlers still queued then are dropped, and posts after it do nothing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"

namespace boost::asio {
class io_context;
}

namespace base {

class Executor {
 public:
  // A pool of `threads` threads named "<name>-1" ... "<name>-N", started now.
  Executor(std::string name, int threads);
  ~Executor();  // Shutdown()
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // The process's executor, started on first use with two threads
  // ("io-pool-1", "io-pool-2"). Never destroyed; the daemon shuts it down
  // at the end of its shutdown.
  static Executor& Shared();

  // Runs fn on one of the pool's threads. Dropped after Shutdown.
  void Post(std::function<void()> fn);
  // Runs fn once, d from now (real time), on this executor's timer strand:
  // timer callbacks of one executor run one at a time. What
  // Clock::Real().AfterFunc uses.
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn);

  // Stops the pool: queued handlers are dropped, the threads are joined
  // (waiting at most `limit` for a handler that is still running; the names of
  // threads still busy then are returned and they are left to end with the
  // process). From a pool thread it stops the others and returns.
  std::vector<std::string> Shutdown(std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool Stopped() const;
  // True on one of this pool's threads.
  bool OnPool() const;
  int Threads() const;
  const std::string& Name() const;

  // For network code (Beast servers, asio timers): the io_context the pool runs.
  boost::asio::io_context& Context();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Serial work on an executor: handlers run one at a time in posting order.
class Strand {
 public:
  explicit Strand(Executor& ex = Executor::Shared());
  ~Strand();
  Strand(const Strand&) = delete;
  Strand& operator=(const Strand&) = delete;

  void Post(std::function<void()> fn);
  // True inside one of this strand's handlers.
  bool RunningHere() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace base
