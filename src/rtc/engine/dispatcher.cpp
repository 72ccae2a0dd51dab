#include "rtc/engine/dispatcher.h"

#include <atomic>
#include <exception>
#include <future>

#include "base/log.h"

namespace rtcengine {

namespace {
std::atomic<int> live{0};
}  // namespace

int Dispatcher::Live() { return live.load(); }

std::shared_ptr<Dispatcher> Dispatcher::Start() {
  std::shared_ptr<Dispatcher> d(new Dispatcher());
  std::promise<void> started;
  auto ready = started.get_future();
  live++;
  // The thread keeps its dispatcher alive until it ends.
  d->thread_ = base::Thread("rtc-events", [self = d, &started] {
    self->id_ = std::this_thread::get_id();
    started.set_value();
    self->Run();
    live--;
  });
  ready.wait();
  return d;
}

// The thread holds its dispatcher: the last reference usually goes on the
// thread itself, and base::Thread then hands it over to be joined.
Dispatcher::~Dispatcher() = default;

void Dispatcher::Post(std::function<void()> event) {
  std::lock_guard<std::mutex> lock(mu_);
  if (sealed_ || stop_) return;
  queue_.push_back(std::move(event));
  cv_.notify_one();
}

void Dispatcher::Seal() {
  if (OnThread()) {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sealed_ = true;
      dropped.swap(queue_);
    }
    return;
  }
  // Only the queued barrier holds the promise: when the dispatcher stops
  // before reaching it, the dropped barrier breaks the promise and wakes us.
  auto done = std::make_shared<std::promise<void>>();
  auto sealed = done->get_future();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (sealed_ || stop_) return;
    queue_.push_back([this, done = std::move(done)] {
      std::deque<std::function<void()>> dropped;  // destroyed outside the lock
      {
        std::lock_guard<std::mutex> lock(mu_);
        sealed_ = true;
        dropped.swap(queue_);
      }
      done->set_value();
    });
    cv_.notify_one();
  }
  sealed.wait();
}

void Dispatcher::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    cv_.notify_one();
  }
  thread_.Join();  // from the thread itself: handed over, joined later
}

void Dispatcher::Run() {
  for (;;) {
    std::function<void()> event;
    std::deque<std::function<void()>> dropped;  // destroyed outside the lock
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) {
        dropped.swap(queue_);
        lock.unlock();
        break;
      }
      event = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      event();
    } catch (const std::exception& e) {
      QV_LOG("PANIC in WebRTC callback: {}", e.what());
    } catch (...) {
      QV_LOG("PANIC in WebRTC callback: unknown exception");
    }
  }
}

}  // namespace rtcengine
