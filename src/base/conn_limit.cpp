/*
 * Implements a server's connection bounds. ConnectionLimit keeps held descriptors in arrival order
 * with an idle flag and evicts the oldest idle one when full. IdleCutoff arms a clock timer that
 * shuts its socket down, with a generation counter so only the latest arming can act.
 * AcceptBackoff doubles its pause per failure. Sockets are shut down rather than closed, which
 * leaves closing to the thread that owns the descriptor.
 */
#include "base/conn_limit.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/log.h"

namespace base {

ConnectionLimit::ConnectionLimit(std::string what, size_t max) : what_(std::move(what)), max_(max) {}

// Example: max 2, list [a busy, b idle], new c: b is shut down and erased, giving [a, c]. When
// none is idle it returns false and leaves the list unchanged.
bool ConnectionLimit::Add(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (conns_.size() >= max_) {
    if (!hit_) {
      hit_ = true;
      QV_LOG("{}: {} connections held (the limit); closing the oldest idle one for each new one", what_, max_);
    }
    auto it = conns_.begin();
    while (it != conns_.end() && !it->idle) ++it;
    if (it == conns_.end()) return false;
    // Its thread sees the end of its stream, removes it and closes it.
    ::shutdown(it->fd, SHUT_RDWR);
    // Erased at once so the count stays at max; the owner's later Remove then finds nothing.
    conns_.erase(it);
  }
  conns_.push_back({fd, true});
  return true;
}

void ConnectionLimit::Remove(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    if (it->fd == fd) {
      conns_.erase(it);
      break;
    }
  }
  // Lets the next time the limit is reached be logged again.
  if (conns_.size() < max_) hit_ = false;
}

void ConnectionLimit::SetIdle(int fd, bool idle) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& e : conns_) {
    if (e.fd == fd) e.idle = idle;
  }
}

size_t ConnectionLimit::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conns_.size();
}

struct IdleCutoff::State {
  std::mutex mu;
  int fd;
  uint64_t generation = 0;
  bool armed = false;
  bool fired = false;
};

IdleCutoff::IdleCutoff(Clock& clock, Duration limit, int fd)
    : clock_(clock), limit_(limit), st_(std::make_shared<State>()) {
  st_->fd = fd;
}

IdleCutoff::~IdleCutoff() { Disarm(); }

// The new generation voids any earlier callback even when its Stop comes too late.
void IdleCutoff::Arm() {
  std::shared_ptr<Timer> old;
  uint64_t gen;
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    gen = ++st_->generation;
    st_->armed = true;
    old = std::move(timer_);
  }
  if (old) old->Stop();
  // Captures the state, not this, so a late run after destruction is harmless. It checks under the
  // same lock Disarm takes, so no shutdown follows a returned Disarm.
  auto timer = clock_.AfterFunc(limit_, [st = st_, gen] {
    std::lock_guard<std::mutex> lock(st->mu);
    if (!st->armed || st->generation != gen) return;
    st->fired = true;
    st->armed = false;
    ::shutdown(st->fd, SHUT_RDWR);
  });
  std::lock_guard<std::mutex> lock(st_->mu);
  timer_ = std::move(timer);
}

void IdleCutoff::Disarm() {
  std::shared_ptr<Timer> t;
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->armed = false;
    ++st_->generation;
    t = std::move(timer_);
  }
  if (t) t->Stop();
}

bool IdleCutoff::Fired() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->fired;
}

// Returns the current pause, then doubles it up to the cap: 10, 20, 40, … 640 ms, then 1 s.
Duration AcceptBackoff::Next(std::string_view cause) {
  Duration d = next_;
  if (d == kFirst) QV_LOG("{}: accept: {}; pausing new connections", what_, cause);
  next_ = std::min<Duration>(next_ * 2, kMax);
  return d;
}

// EMFILE and ENFILE are the process and system descriptor limits; ENOBUFS and ENOMEM mean memory.
bool AcceptErrorIsTemporary(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace base
