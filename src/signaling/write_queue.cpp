/*
 * Holds the outbound jobs of one connection behind one mutex: Offer adds them, Pop hands them out
 * in order to a consumer that blocks on not_empty_, and Close wakes every waiter on both condition
 * variables. A full queue never blocks an ordinary job; it displaces the oldest entry instead. A
 * critical job waits on not_full_ until Pop frees a slot, Close runs or a clock timer ends the
 * wait.
 */
#include "signaling/write_queue.h"

namespace signaling {

WriteQueue::WriteQueue(size_t capacity, base::Clock& clock, base::Duration critical_wait)
    : capacity_(capacity), clock_(clock), critical_wait_(critical_wait) {}

base::Error WriteQueue::Offer(WriteJob job) {
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) return base::Error("not connected");
  if (items_.size() < capacity_) {
    items_.push_back(std::move(job));
    not_empty_.notify_one();
    return {};
  }
  if (job.critical) {
    // Wait for room, at most critical_wait_ on the clock.
    auto expired = std::make_shared<bool>(false);
    // The timer only sees the queue through a weak reference, so a firing after the queue is gone
    // does nothing; without a shared_ptr owner the lock fails and the wait ends only on room or
    // Close.
    std::weak_ptr<WriteQueue> weak = weak_from_this();
    // Released while the timer is armed and stopped, because the timer callback takes mu_ itself.
    lock.unlock();
    auto timer = clock_.AfterFunc(critical_wait_, [weak, expired] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard<std::mutex> l(self->mu_);
      *expired = true;
      self->not_full_.notify_all();
    });
    lock.lock();
    not_full_.wait(lock, [&] { return closed_ || *expired || items_.size() < capacity_; });
    lock.unlock();
    timer->Stop();
    lock.lock();
    if (closed_) return base::Error("not connected");
    if (items_.size() < capacity_) {
      items_.push_back(std::move(job));
      not_empty_.notify_one();
      return {};
    }
    return base::Error("signaling: write queue saturated (critical)");
  }
  // Full: look at the oldest entry.
  WriteJob oldest = std::move(items_.front());
  items_.pop_front();
  if (oldest.critical) {
    items_.push_back(std::move(oldest));  // back to the tail; the new job is dropped
    return base::Error("signaling: write queue saturated");
  }
  if (items_.size() >= capacity_) return base::Error("signaling: write queue saturated (post-drop)");
  items_.push_back(std::move(job));
  not_empty_.notify_one();
  return {};
}

std::optional<WriteJob> WriteQueue::Pop() {
  std::unique_lock<std::mutex> lock(mu_);
  not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
  // Empty here means Close woke the wait, so jobs queued before Close are still handed out.
  if (items_.empty()) return std::nullopt;
  WriteJob job = std::move(items_.front());
  items_.pop_front();
  not_full_.notify_all();
  return job;
}

void WriteQueue::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  not_empty_.notify_all();
  not_full_.notify_all();
}

size_t WriteQueue::Size() {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

}  // namespace signaling
