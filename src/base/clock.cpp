/*
 * Implements the clocks and timers declared in clock.h. A real clock hands timers to the shared
 * executor. A repeating timer is built by re-arming one-shot timers. A fake clock keeps its timers
 * in a timer queue and runs them only when Advance or Step moves its time. Every sleep goes
 * through SleepOn, which arms a one-shot timer on the given clock and waits on a CancelToken until
 * the timer fires or the token is cancelled. For the fake clock, a shared Awake counter and a
 * thread-local WokenBy record let Step wait until the threads it woke sleep again.
 */
#include "base/clock.h"

#include <atomic>
#include <map>
#include <optional>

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

  // Each arming raises gen_ and captures the new value, so a callback of an older timer, one
  // replaced by a later Arm or Reset, finds a different generation in Fire and does nothing.
  void Arm(Duration d) {
    // This is empty unless the object is owned by a shared_ptr, as Every makes it; with an empty
    // one every firing would be a no-op. The weak reference lets a callback that fires after the
    // timer was dropped end without touching it.
    std::weak_ptr<RepeatTimer> weak = weak_from_this();
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    const uint64_t gen = ++gen_;
    current_ = clock_.AfterFunc(d, [weak, gen] {
      if (auto self = weak.lock()) self->Fire(gen);
    });
  }
  // Takes current_ out under the lock and stops it after unlocking, so the clock's own Stop never
  // runs while mu_ is held. A second call returns false.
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
  // Clearing stopped_ means Reset also restarts a stopped timer. The old one-shot is stopped
  // outside the lock, and Arm then gives the new one a fresh generation.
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
  // The generation is checked before and after fn_ runs. Example: gen_ is 3 when fn_ starts; a
  // Reset during fn_ moves it to 5 and arms its own timer; the second check sees 3 != 5 and
  // returns, so no second timer is armed.
  void Fire(uint64_t gen) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_ || gen != gen_) return;
    }
    // No lock is held here, so fn_ may call Stop or Reset on this timer itself.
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

// Threads a fake clock woke from SleepFor that have not slept again yet.
struct Awake {
  std::mutex mu;
  std::condition_variable cv;
  // Rises on the timer thread when a fake-clock timer wakes a sleeper, and falls when that thread
  // sleeps again or exits; Step waits for it to reach zero.
  int count = 0;

  void Add() {
    std::lock_guard<std::mutex> lock(mu);
    ++count;
  }
  void Done() {
    std::lock_guard<std::mutex> lock(mu);
    --count;
    cv.notify_all();
  }
  // False when count stayed above zero for the whole limit of real time.
  bool WaitNone(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, [&] { return count == 0; });
  }
};

// The fake clock that last woke this thread from SleepFor: the thread counts
// as awake there until it sleeps on a fake clock again or ends.
struct WokenBy {
  std::weak_ptr<Awake> by;

  // The Awake is held weakly, so a thread that outlives it only forgets the link.
  void Clear() {
    if (auto a = by.lock()) a->Done();
    by.reset();
  }
  ~WokenBy() { Clear(); }
};
// Its destructor runs at thread exit, so a woken thread that ends stops counting as awake.
thread_local WokenBy woken_by;

// The sleep of every clock. `armed` runs once the wake-up timer is armed;
// `woke` runs on the timer's thread when the timer ends the sleep while the
// sleeper still waits, and then *woken is set.
bool SleepOn(Clock& clock, Duration d, CancelToken* cancel, const std::function<void()>& armed,
             std::function<void()> woke, bool* woken) {
  // Without a caller token, a local one still gives the wait a condition variable to sleep on.
  CancelToken local;
  CancelToken* tok = cancel ? cancel : &local;
  // Shared with the timer callback, which may run after SleepOn returns. Clearing tok under mu at
  // the end tells a late callback to touch neither the token nor on_wake.
  struct State {
    std::mutex mu;
    std::atomic<bool> fired{false};
    bool woke = false;
    CancelToken* tok;
    std::function<void()> on_wake;
  };
  auto st = std::make_shared<State>();
  st->tok = tok;
  st->on_wake = std::move(woke);
  auto timer = clock.AfterFunc(d, [st] {
    std::lock_guard<std::mutex> lock(st->mu);
    st->fired = true;
    if (!st->tok) return;
    if (st->on_wake) st->on_wake();
    st->woke = true;
    st->tok->Notify();
  });
  // Runs only after the timer is queued, which lets FakeClock drop the thread's awake mark only
  // once its next wake-up exists.
  if (armed) armed();
  bool cancelled = tok->WaitUntil([&] { return st->fired.load(); });
  timer->Stop();
  {
    std::lock_guard<std::mutex> lock(st->mu);
    st->tok = nullptr;
    if (woken) *woken = st->woke;
  }
  // A sleep whose timer fired counts as complete even if cancellation came too; the result is
  // false only when cancelled before the timer ran.
  return !cancelled || st->fired.load();
}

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

bool Clock::SleepFor(Duration d, CancelToken* cancel) { return SleepOn(*this, d, cancel, nullptr, nullptr, nullptr); }

Clock& Clock::Real() {
  static RealClock* clock = new RealClock();  // never destroyed: timers may be armed until exit
  return *clock;
}

// The first run comes one full period from now, not at once.
std::shared_ptr<Timer> Every(Clock& clock, Duration period, std::function<void()> fn) {
  auto t = std::make_shared<RepeatTimer>(clock, period, std::move(fn));
  t->Arm(period);
  return t;
}

// Held by shared_ptr so that timers' time readers keep only weak references to it.
struct FakeClock::Impl {
  std::shared_ptr<TimerQueue> q = std::make_shared<TimerQueue>();
  std::mutex mu;
  TimePoint now{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point wall{std::chrono::seconds(1767225600)};  // 2026-01-01T00:00:00Z
  std::mutex advance_mu;  // one Advance at a time
  std::shared_ptr<Awake> awake = std::make_shared<Awake>();

  // Moves to now + d, running the timers due on the way; with `settle`, waits
  // for the woken sleepers before and after each timer.
  bool Move(Duration d, std::optional<std::chrono::milliseconds> settle) {
    // Serialises moves, so the timers of two concurrent Advances never interleave.
    std::lock_guard<std::mutex> one(advance_mu);
    bool settled = !settle || awake->WaitNone(*settle);
    TimePoint target;
    {
      std::lock_guard<std::mutex> lock(mu);
      // The target is fixed once, yet PopDue is asked again after every run, so timers that
      // callbacks arm due before the target also run in this move.
      target = now + d;
    }
    while (true) {
      std::shared_ptr<std::function<void()>> fn;
      TimePoint when;
      {
        std::lock_guard<std::mutex> lock(q->mu);
        fn = q->PopDue(target, &when);
      }
      if (!fn) break;
      {
        std::lock_guard<std::mutex> lock(mu);
        // Time moves forward to each timer's due time before it runs, with wall time moving by the
        // same amount. Example: now is 10 s, Advance(5 s), a timer is due at 12 s: both clocks
        // move 2 s, the timer runs, and the final step adds the last 3 s.
        if (when > now) {
          wall += when - now;
          now = when;
        }
      }
      (*fn)();
      // One failed settle marks the whole step unsettled, yet the move goes on.
      if (settle && !awake->WaitNone(*settle)) settled = false;
    }
    std::lock_guard<std::mutex> lock(mu);
    wall += target - now;
    now = target;
    return settled;
  }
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
  // A timer that outlives the clock reads a default time point instead of keeping Impl alive.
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

void FakeClock::Advance(Duration d) { impl_->Move(d, std::nullopt); }

bool FakeClock::Step(Duration d, std::chrono::milliseconds settle) { return impl_->Move(d, settle); }

// The awake mark of this thread is dropped only after its new timer is queued, so Step never sees
// zero before this sleeper's wake-up exists. The count is raised on the timer thread before
// Notify, ahead of Move's WaitNone. After waking, the thread records the Awake so its next sleep
// or its exit calls Done.
bool FakeClock::SleepFor(Duration d, CancelToken* cancel) {
  std::shared_ptr<Awake> awake = impl_->awake;
  bool woken = false;
  bool slept = SleepOn(
      *this, d, cancel, [] { woken_by.Clear(); }, [awake] { awake->Add(); }, &woken);
  if (woken) woken_by.by = awake;
  return slept;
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
