/*
 * Provides the small meeting points a session's threads wait on. TurnSignal is a one-slot flag
 * plus a running count that turn drivers wait on. ExitLatch is a one-way closed flag, StartResult
 * hands one error from a single Put to a single Take, and AgentInput serializes whole-line writes
 * to an agent's standard input. The first three pair a mutex with a condition variable: setters
 * change state under the lock and notify every waiter after releasing it, and Cancel wakes waiters
 * with a false or empty result. The timed waits arm a clock timer whose callback holds only a weak
 * pointer, so it does nothing once the object is gone.
 */
#include "session/chat_state.h"

#include "base/process.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace session {

// Notifies after the lock is released; count_ grows on every call even while a signal is already
// pending.
void TurnSignal::Signal() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = true;
    ++count_;
  }
  cv_.notify_all();
}

uint64_t TurnSignal::Count() {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

bool TurnSignal::WaitPast(uint64_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  // Ignores pending_, so a signal already taken by Wait or TryTake still counts here: after
  // Count() returned 3, one Signal makes count_ 4 > 3 and the wait ends.
  cv_.wait(lock, [&] { return count_ > n || cancelled_; });
  return !cancelled_;
}

bool TurnSignal::TryTake() {
  std::lock_guard<std::mutex> lock(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

bool TurnSignal::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return pending_ || cancelled_; });
  if (cancelled_) return false;
  pending_ = false;
  return true;
}

bool TurnSignal::WaitFor(base::Duration d, base::Clock& clock) {
  // Shared with the timer callback so the flag stays valid even if the callback runs after this
  // call has returned.
  auto timed_out = std::make_shared<bool>(false);
  std::weak_ptr<TurnSignal> weak = weak_from_this();
  auto timer = clock.AfterFunc(d, [weak, timed_out] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      *timed_out = true;
    }
    self->cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return pending_ || cancelled_ || *timed_out; });
  // A signal that arrives together with a cancel is left pending and reported as false.
  const bool got = pending_ && !cancelled_;
  if (got) pending_ = false;
  lock.unlock();
  // The timer callback locks mu_ itself, so the lock is released before the timer is stopped.
  timer->Stop();
  return got;
}

void TurnSignal::Cancel() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

void ExitLatch::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool ExitLatch::Closed() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

bool ExitLatch::WaitFor(base::Duration d, base::Clock& clock) {
  auto timed_out = std::make_shared<bool>(false);
  std::weak_ptr<ExitLatch> weak = weak_from_this();
  // The time-out runs on the given clock; the latch wakes on either.
  auto timer = clock.AfterFunc(d, [weak, timed_out] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      *timed_out = true;
    }
    self->cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return closed_ || *timed_out; });
  bool closed = closed_;
  lock.unlock();
  timer->Stop();
  return closed;
}

void StartResult::Put(base::Error err) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the first Put is kept; later ones are dropped without waking anyone.
    if (has_) return;
    has_ = true;
    err_ = std::move(err);
  }
  cv_.notify_all();
}

std::optional<base::Error> StartResult::Take() {
  std::unique_lock<std::mutex> lock(mu_);
  if (taken_) return std::nullopt;
  // A result put before Cancel is still handed out; Cancel alone ends the wait with nullopt.
  cv_.wait(lock, [&] { return has_ || cancelled_ || taken_; });
  if (taken_ || !has_) return std::nullopt;
  taken_ = true;
  return err_;
}

bool StartResult::Taken() {
  std::lock_guard<std::mutex> lock(mu_);
  return taken_;
}

void StartResult::Cancel() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

AgentInput::~AgentInput() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error AgentInput::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(write_mu_);
  size_t off = 0;
  while (off < line.size()) {
    // Partial writes advance off and the loop continues until the whole line is out; write_mu_
    // keeps lines from concurrent callers from interleaving.
    ssize_t n = base::WriteNoSigpipe(fd_, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error(std::string("write: ") + std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace session
