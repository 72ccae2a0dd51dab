#include "base/clock.h"

#include <atomic>
#include <map>

#include "base/executor.h"
#include "base/timer_queue.h"

namespace base {
namespace {

using internal::QueueTimer;
using internal::TimerQueue;

// Real time: timers run on the shared executor (base/executor.h).
class RealClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() override { return std::chrono::system_clock::now(); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return Executor::Shared().AfterFunc(d, std::move(fn));
  }
};

// A repeating timer over one-shot timers of a clock.
class RepeatTimer : public Timer, public std::enable_shared_from_this<RepeatTimer> {
 public:
  RepeatTimer(Clock& clock, Duration period, std::function<void()> fn)
      : clock_(clock), period_(period), fn_(std::move(fn)) {}

  void Arm(Duration d) {
    std::weak_ptr<RepeatTimer> weak = weak_from_this();
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    const uint64_t gen = ++gen_;
    current_ = clock_.AfterFunc(d, [weak, gen] {
      if (auto self = weak.lock()) self->Fire(gen);
    });
  }
  bool Stop() override {
    std::shared_ptr<Timer> t;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return false;
      stopped_ = true;
      ++gen_;
      t = std::move(current_);
    }
    if (t) t->Stop();
    return true;
  }
  void Reset(Duration d) override {
    std::shared_ptr<Timer> t;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = false;
      ++gen_;
      t = std::move(current_);
    }
    if (t) t->Stop();
    Arm(d);
  }

 private:
  void Fire(uint64_t gen) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_ || gen != gen_) return;
    }
    fn_();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_ || gen != gen_) return;  // stopped or moved while fn ran
    }
    Arm(period_);
  }

  Clock& clock_;
  const Duration period_;
  const std::function<void()> fn_;
  std::mutex mu_;
  bool stopped_ = false;
  uint64_t gen_ = 0;
  std::shared_ptr<Timer> current_;
};

}  // namespace

void CancelToken::Cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_ = true;
  cv_.notify_all();
}

bool CancelToken::Cancelled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancelled_;
}

void CancelToken::Notify() {
  std::lock_guard<std::mutex> lock(mu_);
  cv_.notify_all();
}

bool Clock::SleepFor(Duration d, CancelToken* cancel) {
  CancelToken local;
  CancelToken* tok = cancel ? cancel : &local;
  struct State {
    std::mutex mu;
    std::atomic<bool> fired{false};
    CancelToken* tok;
  };
  auto st = std::make_shared<State>();
  st->tok = tok;
  auto timer = AfterFunc(d, [st] {
    std::lock_guard<std::mutex> lock(st->mu);
    st->fired = true;
    if (st->tok) st->tok->Notify();
  });
  bool cancelled = tok->WaitUntil([&] { return st->fired.load(); });
  timer->Stop();
  {
    std::lock_guard<std::mutex> lock(st->mu);
    st->tok = nullptr;
  }
  return !cancelled || st->fired.load();
}

Clock& Clock::Real() {
  static RealClock* clock = new RealClock();  // never destroyed: timers may be armed until exit
  return *clock;
}

std::shared_ptr<Timer> Every(Clock& clock, Duration period, std::function<void()> fn) {
  auto t = std::make_shared<RepeatTimer>(clock, period, std::move(fn));
  t->Arm(period);
  return t;
}

struct FakeClock::Impl {
  std::shared_ptr<TimerQueue> q = std::make_shared<TimerQueue>();
  std::mutex mu;
  TimePoint now{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point wall{std::chrono::seconds(1767225600)};  // 2026-01-01T00:00:00Z
  std::mutex advance_mu;  // one Advance at a time
};

FakeClock::FakeClock() : impl_(std::make_shared<Impl>()) {}
FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->now;
}

std::chrono::system_clock::time_point FakeClock::WallNow() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->wall;
}

void FakeClock::SetWall(std::chrono::system_clock::time_point t) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->wall = t;
}

std::shared_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  std::weak_ptr<Impl> weak = impl_;
  auto t = std::make_shared<QueueTimer>(
      impl_->q,
      [weak] {
        auto impl = weak.lock();
        if (!impl) return TimePoint{};
        std::lock_guard<std::mutex> lock(impl->mu);
        return impl->now;
      },
      std::make_shared<std::function<void()>>(std::move(fn)));
  t->Arm(d);
  return t;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> advance(impl_->advance_mu);
  TimePoint target;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    target = impl_->now + d;
  }
  while (true) {
    std::shared_ptr<std::function<void()>> fn;
    TimePoint when;
    {
      std::lock_guard<std::mutex> lock(impl_->q->mu);
      fn = impl_->q->PopDue(target, &when);
    }
    if (!fn) break;
    {
      std::lock_guard<std::mutex> lock(impl_->mu);
      if (when > impl_->now) {
        impl_->wall += when - impl_->now;
        impl_->now = when;
      }
    }
    (*fn)();
  }
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->wall += target - impl_->now;
  impl_->now = target;
}

size_t FakeClock::Pending() {
  std::lock_guard<std::mutex> lock(impl_->q->mu);
  return impl_->q->entries.size();
}

bool FakeClock::WaitForTimers(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->q->mu);
  return impl_->q->cv.wait_for(lock, timeout, [&] { return impl_->q->entries.size() >= n; });
}

}  // namespace base
