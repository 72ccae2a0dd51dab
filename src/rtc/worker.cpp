#include "rtc/worker.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/queue.h"

namespace rtc {

namespace {

base::BoundedQueue<std::function<void()>>& Queue() {
  // Started on first use and never stopped: it must outlive every connection
  // it may still have to close.
  static auto* queue = [] {
    auto* q = new base::BoundedQueue<std::function<void()>>(4096);
    std::thread([q] {
      while (auto fn = q->Pop()) {
        try {
          (*fn)();
        } catch (const std::exception& e) {
          QV_LOG("PANIC in rtc close worker: {}", e.what());
        }
      }
    }).detach();
    return q;
  }();
  return *queue;
}

}  // namespace

void RunOnCloseWorker(std::function<void()> fn) {
  if (fn) Queue().Push(std::move(fn));
}

void DrainCloseWorker() {
  auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto flag = std::make_shared<bool>(false);
  RunOnCloseWorker([done, flag] {
    std::lock_guard<std::mutex> lock(done->first);
    *flag = true;
    done->second.notify_all();
  });
  std::unique_lock<std::mutex> lock(done->first);
  done->second.wait(lock, [&] { return *flag; });
}

}  // namespace rtc
