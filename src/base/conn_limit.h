// Bounds for a server's connections: how many it holds, how long one may stay
// silent, and how its accept loop waits while descriptors run out.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"

namespace base {

// Connections of one server. A new connection beyond `max` takes the place of
// the oldest one that is idle (waiting for a request), which is shut down; when
// every connection is busy, the new one is refused. Hitting the limit is logged
// once until the count falls below it again.
class ConnectionLimit {
 public:
  ConnectionLimit(std::string what, size_t max);
  ConnectionLimit(const ConnectionLimit&) = delete;
  ConnectionLimit& operator=(const ConnectionLimit&) = delete;

  // Registers fd (idle). False when it must be refused; the caller closes it.
  bool Add(int fd);
  // Forgets fd; call before closing it.
  void Remove(int fd);
  // Marks fd as waiting for a request (idle) or handling one.
  void SetIdle(int fd, bool idle);
  size_t Count() const;
  size_t max() const { return max_; }

 private:
  struct Entry {
    int fd;
    bool idle;
  };
  const std::string what_;
  const size_t max_;
  mutable std::mutex mu_;
  std::list<Entry> conns_;  // oldest first
  bool hit_ = false;
};

// Shuts a socket down when it stays armed for `limit`: arm it while waiting
// for a request, disarm it while one is handled. Once Disarm (or the
// destructor) returns the socket is never touched again, so the owner may
// close it.
class IdleCutoff {
 public:
  IdleCutoff(Clock& clock, Duration limit, int fd);
  ~IdleCutoff();
  IdleCutoff(const IdleCutoff&) = delete;
  IdleCutoff& operator=(const IdleCutoff&) = delete;

  void Arm();
  void Disarm();
  // True once the limit passed while armed.
  bool Fired() const;

 private:
  struct State;
  Clock& clock_;
  const Duration limit_;
  std::shared_ptr<State> st_;
  std::shared_ptr<Timer> timer_;
};

// The pause an accept loop takes when the process is out of descriptors (or
// memory): 10 ms, doubling to 1 s; back to 10 ms after an accept succeeds.
// The first pause of a run is logged.
class AcceptBackoff {
 public:
  explicit AcceptBackoff(std::string what) : what_(std::move(what)) {}
  Duration Next(std::string_view cause);
  void Reset() { next_ = kFirst; }

  static constexpr Duration kFirst = std::chrono::milliseconds(10);
  static constexpr Duration kMax = std::chrono::seconds(1);

 private:
  const std::string what_;
  Duration next_ = kFirst;
};

// True for the accept errors that mean "out of descriptors or memory for now".
bool AcceptErrorIsTemporary(int err);

}  // namespace base
