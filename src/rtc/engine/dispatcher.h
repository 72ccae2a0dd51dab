// One thread per peer connection that delivers the engine's callbacks in the
// order the events happened, so a slow or blocking callback never holds the
// WebRTC threads themselves.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/thread.h"

namespace rtcengine {

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  static std::shared_ptr<Dispatcher> Start();
  ~Dispatcher();

  // Queues an event; dropped once the dispatcher is sealed or stopped.
  void Post(std::function<void()> event);
  // Delivers what is queued now, then drops every later event. Called on the
  // dispatcher's own thread (from inside a callback) it drops the queue at once.
  void Seal();
  // Ends the thread: joined, or left to end by itself after the running
  // callback when called from that callback.
  void Stop();
  bool OnThread() const { return std::this_thread::get_id() == id_; }
  // Dispatchers whose thread has not ended yet.
  static int Live();

 private:
  Dispatcher() = default;
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool sealed_ = false;
  bool stop_ = false;
  base::Thread thread_;
  std::thread::id id_;
};

}  // namespace rtcengine
