// The end of a channel handler's worker, shared by the worker and whoever
// waits for it. The worker marks it only after it has let go of its handler,
// so a waiter that then drops the handler knows it is the last owner and
// nothing of the handler runs on the worker any more.
#pragma once

#include <condition_variable>
#include <mutex>

namespace datachannel {

class WorkerEnd {
 public:
  void Mark() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  bool Done() const {
    std::lock_guard<std::mutex> lock(mu_);
    return done_;
  }
  void Wait() const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace datachannel
