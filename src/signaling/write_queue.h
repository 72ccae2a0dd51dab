// The outbound queue of one portal connection: bounded, never blocking an
// ordinary sender (it displaces the oldest ordinary entry instead), letting a
// critical entry (a pong) wait a bounded time for room.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace signaling {

struct WriteJob {
  std::string data;
  bool critical = false;
};

class WriteQueue : public std::enable_shared_from_this<WriteQueue> {
 public:
  WriteQueue(size_t capacity, base::Clock& clock, base::Duration critical_wait = std::chrono::seconds(2));

  // Queues a job by the displacement rules. Errors: "signaling: write queue
  // saturated (critical)", "signaling: write queue saturated",
  // "signaling: write queue saturated (post-drop)", "not connected" (closed).
  base::Error Offer(WriteJob job);
  // Next job in order; nullopt once closed and drained.
  std::optional<WriteJob> Pop();
  void Close();
  size_t Size();
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  base::Clock& clock_;
  const base::Duration critical_wait_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<WriteJob> items_;
  bool closed_ = false;
};

}  // namespace signaling
