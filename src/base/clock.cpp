#include "base/clock.h"

#include <atomic>
#include <map>
#include <thread>

namespace base {
namespace {

// Timers ordered by due time; shared by the real and the fake clock.
class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  struct Due {
    TimePoint when;
    uint64_t id;
    bool operator<(const Due& o) const { return when != o.when ? when < o.when : id < o.id; }
  };

  uint64_t Add(TimePoint when, std::shared_ptr<std::function<void()>> fn) {
    std::lock_guard<std::mutex> lock(mu);
    uint64_t id = ++next_id;
    entries.emplace(Due{when, id}, std::move(fn));
    index[id] = when;
    cv.notify_all();
    return id;
  }

  bool Remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = index.find(id);
    if (it == index.end()) return false;
    entries.erase(Due{it->second, id});
    index.erase(it);
    cv.notify_all();
    return true;
  }

  // Pops the first entry due at or before `limit`.
  std::shared_ptr<std::function<void()>> PopDue(TimePoint limit, TimePoint* when) {
    if (entries.empty() || entries.begin()->first.when > limit) return nullptr;
    auto it = entries.begin();
    *when = it->first.when;
    auto fn = it->second;
    index.erase(it->first.id);
    entries.erase(it);
    return fn;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<Due, std::shared_ptr<std::function<void()>>> entries;
  std::map<uint64_t, TimePoint> index;
  uint64_t next_id = 0;
};

class QueueTimer : public Timer {
 public:
  QueueTimer(std::weak_ptr<TimerQueue> q, std::function<TimePoint()> now, std::shared_ptr<std::function<void()>> fn)
      : q_(std::move(q)), now_(std::move(now)), fn_(std::move(fn)) {}
  void Arm(Duration d) {
    if (auto q = q_.lock()) {
      std::lock_guard<std::mutex> lock(mu_);
      id_ = q->Add(now_() + d, fn_);
    }
  }
  bool Stop() override {
    auto q = q_.lock();
    if (!q) return false;
    std::lock_guard<std::mutex> lock(mu_);
    return q->Remove(id_);
  }
  void Reset(Duration d) override {
    Stop();
    Arm(d);
  }

 private:
  std::weak_ptr<TimerQueue> q_;
  std::function<TimePoint()> now_;
  std::shared_ptr<std::function<void()>> fn_;
  std::mutex mu_;
  uint64_t id_ = 0;
};

class RealClock : public Clock {
 public:
  RealClock() : q_(std::make_shared<TimerQueue>()) {
    std::thread([q = q_] { Run(q); }).detach();
  }
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() override { return std::chrono::system_clock::now(); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    auto t = std::make_shared<QueueTimer>(q_, [] { return std::chrono::steady_clock::now(); },
                                          std::make_shared<std::function<void()>>(std::move(fn)));
    t->Arm(d);
    return t;
  }

 private:
  static void Run(std::shared_ptr<TimerQueue> q) {
    std::unique_lock<std::mutex> lock(q->mu);
    while (true) {
      if (q->entries.empty()) {
        q->cv.wait(lock);
        continue;
      }
      TimePoint when;
      auto fn = q->PopDue(std::chrono::steady_clock::now(), &when);
      if (!fn) {
        // Copy the deadline: another thread may erase the entry while we wait.
        const TimePoint next = q->entries.begin()->first.when;
        q->cv.wait_until(lock, next);
        continue;
      }
      lock.unlock();
      try {
        (*fn)();
      } catch (...) {
      }
      lock.lock();
    }
  }
  std::shared_ptr<TimerQueue> q_;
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
  static RealClock* clock = new RealClock();  // never destroyed: timers may run until exit
  return *clock;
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
