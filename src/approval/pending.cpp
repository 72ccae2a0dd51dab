/*
 * Carries one decision from a deciding thread to a waiting one. A mutex guards the state, the
 * closed flag and the decision. After each successful Offer or Expire an eventfd is written, so a
 * waiter blocked in poll wakes and rechecks the state under the lock. Wait repeats that
 * check-then-poll loop. WaitFor arms a clock timer that reaches Expire through a weak reference,
 * so a timer firing after the slot is destroyed does nothing.
 */
#include "approval/pending.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace approval {

ResultSlot::ResultSlot() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ResultSlot::~ResultSlot() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
void Wake(int fd) {
  uint64_t one = 1;
  // Each wake adds one to the eventfd counter, and the counter is never read back, so once written
  // it stays readable and every later poll returns at once.
  if (fd >= 0) (void)!::write(fd, &one, sizeof one);
}
}  // namespace

bool ResultSlot::Offer(std::string decision) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || state_ != State::kWaiting) return false;
    state_ = State::kDecided;
    decision_ = std::move(decision);
  }
  Wake(fd_);
  return true;
}

void ResultSlot::Expire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || state_ != State::kWaiting) return;
    state_ = State::kExpired;
    closed_ = true;
  }
  Wake(fd_);
}

ResultSlot::State ResultSlot::Peek() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

std::optional<std::string> ResultSlot::GiveUp() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  if (state_ == State::kDecided) return decision_;
  return std::nullopt;
}

std::optional<std::string> ResultSlot::Wait() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (state_ == State::kDecided) return decision_;
      if (state_ == State::kExpired) return std::nullopt;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return std::nullopt;
  }
}

std::optional<std::string> ResultSlot::WaitFor(base::Duration limit, base::Clock& clock) {
  std::weak_ptr<ResultSlot> weak = weak_from_this();
  auto timer = clock.AfterFunc(limit, [weak] {
    if (auto self = weak.lock()) self->Expire();
  });
  auto got = Wait();
  timer->Stop();
  return got;
}

}  // namespace approval
