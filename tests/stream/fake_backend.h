// A back-end for pipeline tests: it follows the back-end contract like a real
// one (its own loop thread, per picture "still running?", the callback read
// under the pipeline lock, counting, the loop's end), but produces a picture
// only when the test asks. It records key frames and bitrates and counts the
// instances whose loop is running.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stream/pipeline.h"

namespace streamtest {

struct FakeCounters {
  std::atomic<int> live{0};      // loops running
  std::atomic<int> max_live{0};  // most loops running at once
  std::atomic<int> started{0};   // successful starts
  std::atomic<int> tried{0};     // calls of the starter
};

class FakeBackend : public stream::Backend {
 public:
  FakeBackend(stream::Pipeline& p, FakeCounters& c) : pipeline_(p), counters_(c) {
    int now = ++counters_.live;
    int seen = counters_.max_live.load();
    while (now > seen && !counters_.max_live.compare_exchange_weak(seen, now)) {
    }
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeBackend() override {
    Stop();
    if (thread_.joinable()) thread_.join();
  }

  void ForceKeyframe() override { keyframes_++; }
  void SetBitrate(int bitrate) override {
    std::lock_guard<std::mutex> lock(mu_);
    bitrates_.push_back(bitrate);
  }
  void Stop() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
  }

  // Produces one picture of `size` bytes and waits until the loop handled it.
  void Emit(size_t size = 100) {
    std::unique_lock<std::mutex> lock(mu_);
    if (ended_) return;
    pending_.push_back(size);
    cv_.notify_all();
    cv_.wait(lock, [&] { return pending_.empty() || ended_; });
  }
  // Ends the loop as a fatal encoder error would.
  void Fail() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      fail_ = true;
    }
    cv_.notify_all();
  }
  bool Ended() {
    std::lock_guard<std::mutex> lock(mu_);
    return ended_;
  }
  void WaitEnded() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
  }
  int keyframes() const { return keyframes_; }
  std::vector<int> bitrates() {
    std::lock_guard<std::mutex> lock(mu_);
    return bitrates_;
  }
  bool native_attached() const { return native_; }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return quit_ || fail_ || !pending_.empty(); });
      if (quit_ || fail_) break;
      size_t size = pending_.front();
      lock.unlock();
      bool running = pipeline_.StillRunning(this);
      if (running) {
        std::vector<uint8_t> data(size, 0x42);
        if (auto cb = pipeline_.Callback()) cb(data, keyframes_ > 0, stream::CursorInfo{});
        pipeline_.CountPicture(this, size);
      }
      lock.lock();
      pending_.pop_front();
      cv_.notify_all();
      if (!running) break;
    }
    lock.unlock();
    counters_.live--;
    pipeline_.LoopEnded(this, [this] { native_ = false; });
    lock.lock();
    ended_ = true;
    cv_.notify_all();
  }

  stream::Pipeline& pipeline_;
  FakeCounters& counters_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<size_t> pending_;
  bool quit_ = false;
  bool fail_ = false;
  bool ended_ = false;
  std::atomic<bool> native_{true};
  std::atomic<int> keyframes_{0};
  std::vector<int> bitrates_;
  std::thread thread_;
};

}  // namespace streamtest
