#include "rtc/worker.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/queue.h"
#include "base/thread.h"

namespace rtc {

namespace {

// The close worker: one named thread, started on first use, that runs the
// queued work in order. Never destroyed: connections may still be closed
// until the process ends; the daemon stops it at shutdown.
class CloseWorker {
 public:
  CloseWorker()
      : thread_("rtc-close", [this] {
          while (auto fn = queue_.Pop()) {
            try {
              (*fn)();
            } catch (const std::exception& e) {
              QV_LOG("PANIC in rtc close worker: {}", e.what());
            }
          }
        }) {}
  bool Push(std::function<void()> fn) { return queue_.Push(std::move(fn)); }
  bool Stop(std::chrono::milliseconds limit) {
    queue_.Close();  // what is queued still runs
    return thread_.JoinFor(limit);
  }

 private:
  base::BoundedQueue<std::function<void()>> queue_{4096};
  base::Thread thread_;  // last: started once the queue exists
};

CloseWorker& Worker() {
  static auto* worker = new CloseWorker;
  return *worker;
}

}  // namespace

void RunOnCloseWorker(std::function<void()> fn) {
  if (fn) Worker().Push(std::move(fn));
}

bool StopCloseWorker(std::chrono::milliseconds limit) { return Worker().Stop(limit); }

void DrainCloseWorker() {
  auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto flag = std::make_shared<bool>(false);
  const bool queued = Worker().Push([done, flag] {
    std::lock_guard<std::mutex> lock(done->first);
    *flag = true;
    done->second.notify_all();
  });
  if (!queued) return;  // stopped: nothing more runs there
  std::unique_lock<std::mutex> lock(done->first);
  done->second.wait(lock, [&] { return *flag; });
}

}  // namespace rtc
