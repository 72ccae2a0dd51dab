// Internal to base: the ordered timer table shared by the real clock (run on
// the shared executor) and the fake clock (run inside Advance).
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/clock.h"

namespace base::internal {

// Timers ordered by due time; shared by the real and the fake clock.
class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  struct Due {
    TimePoint when;
    uint64_t id;
    bool operator<(const Due& o) const { return when != o.when ? when < o.when : id < o.id; }
  };

  uint64_t Add(TimePoint when, std::shared_ptr<std::function<void()>> fn) {
    std::function<void()> earlier;
    uint64_t id;
    {
      std::lock_guard<std::mutex> lock(mu);
      id = ++next_id;
      auto it = entries.emplace(Due{when, id}, std::move(fn)).first;
      index[id] = when;
      cv.notify_all();
      if (it == entries.begin()) earlier = on_earlier;
    }
    if (earlier) earlier();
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
  // Called (outside the lock) when an added entry became the first due.
  std::function<void()> on_earlier;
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

}  // namespace base::internal
