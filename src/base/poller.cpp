/*
 * Drives Poller's timer, run and rearm cycle through one shared State. The timer callback and each
 * run task hold only a weak_ptr to it, so after the Poller and its State are gone, a late timer or
 * queued task does nothing. Stop sets stopped under mu. Arm and the start of each run check that
 * flag under the same lock, so no timer or run starts after Stop has set it.
 */
#include "base/poller.h"

#include <exception>
#include <mutex>

#include "base/log.h"
#include "base/thread.h"

namespace base {

struct Poller::State {
  State(Clock& c, Duration p, std::string r) : clock(c), period(p), role(r), runs(std::move(r)) {}
  Clock& clock;
  const Duration period;
  const std::string role;
  std::function<void()> fn;
  std::mutex mu;
  bool stopped = false;          // under mu
  std::shared_ptr<Timer> timer;  // under mu
  TaskGroup runs;
};

namespace {

void Run(const std::shared_ptr<Poller::State>& st);

void Arm(const std::shared_ptr<Poller::State>& st) {
  std::lock_guard<std::mutex> lock(st->mu);
  if (st->stopped) return;
  std::weak_ptr<Poller::State> weak = st;
  st->timer = st->clock.AfterFunc(st->period, [weak] {
    if (auto s = weak.lock()) Run(s);
  });
}

// Starts one run on a thread of its own; it arms the next when it ends.
void Run(const std::shared_ptr<Poller::State>& st) {
  std::weak_ptr<Poller::State> weak = st;
  st->runs.Go([weak] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->stopped) return;
    }
    try {
      s->fn();
    } catch (const std::exception& e) {
      QV_LOG("PANIC in {}: {}", s->role, e.what());
    }
    // Arming only after fn returns keeps runs from overlapping; a thrown exception is logged and
    // the cycle continues.
    Arm(s);
  });
}

}  // namespace

Poller::Poller(Clock& clock, Duration period, std::string role)
    : st_(std::make_shared<State>(clock, period, std::move(role))) {}

Poller::~Poller() { Stop(); }

void Poller::Start(std::function<void()> fn, bool now) {
  st_->fn = std::move(fn);
  if (now) {
    Run(st_);
  } else {
    Arm(st_);
  }
}

void Poller::Stop() {
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->stopped = true;
    timer = std::move(st_->timer);
  }
  if (timer) timer->Stop();
  st_->runs.Close();
}

}  // namespace base
