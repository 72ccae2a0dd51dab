// The two queues of a session's emulator thread: data entries (output and
// size changes, room for 256 entries and 256 KiB of output) and requests
// (frames, scrollback), where a sender waits until the thread has answered.
// The output reader waits while the emulator is that far behind, so a
// flooding program is slowed the way a terminal slows it and a frame never
// waits behind more than a small backlog.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "terminal/frame.h"

namespace session {

// The answer to one request; filled once by the emulator thread (or left
// empty when the queues close first).
struct EmuReply {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<terminal::Frame> frame;
  std::optional<std::string> frame_bytes;  // a frame asked for already encoded
  std::vector<terminal::Row> rows;
  int total_lines = 0;

  void Finish() {
    {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done; });
  }
};

struct EmuMsg {
  enum Kind { kOutput, kResize, kFrame, kScroll };
  Kind kind = kOutput;
  std::string data;           // kOutput
  int cols = 0, rows = 0;     // kResize
  bool full = false;          // kFrame
  bool encoded = false;       // kFrame: the answer is frame_bytes
  int start_line = 0, count = 0;  // kScroll
  std::shared_ptr<EmuReply> reply;  // kFrame, kScroll
};

class EmuQueues {
 public:
  static constexpr size_t kDataCapacity = 256;
  static constexpr size_t kBacklogBytes = size_t{256} << 10;

  // Waits for room; false once closed.
  bool PushData(EmuMsg m) {
    std::unique_lock<std::mutex> lock(mu_);
    not_full_.wait(lock, [&] {
      return closed_ || (data_.size() < kDataCapacity && (m.data.empty() || data_bytes_ < kBacklogBytes));
    });
    if (closed_) return false;
    data_bytes_ += m.data.size();
    data_.push_back(std::move(m));
    cv_.notify_all();
    return true;
  }

  // Puts a request and waits for its answer; false (nothing answered) when
  // the queues are or become closed before the thread takes it.
  bool Request(EmuMsg m) {
    auto reply = m.reply;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return false;
      requests_.push_back(std::move(m));
      cv_.notify_all();
    }
    reply->Wait();
    return true;
  }

  // The thread's side: the next entry (requests first), with every data
  // entry already waiting when it is a request (`caught_up`). nullopt once
  // closed.
  std::optional<EmuMsg> Next(std::vector<EmuMsg>* caught_up) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !data_.empty() || !requests_.empty(); });
    if (closed_) return std::nullopt;
    if (!requests_.empty()) {
      EmuMsg m = std::move(requests_.front());
      requests_.pop_front();
      while (!data_.empty()) {
        caught_up->push_back(std::move(data_.front()));
        data_.pop_front();
      }
      data_bytes_ = 0;
      not_full_.notify_all();
      return m;
    }
    EmuMsg m = std::move(data_.front());
    data_.pop_front();
    data_bytes_ -= m.data.size();
    not_full_.notify_all();
    return m;
  }

  // Ends the thread; requests not yet taken are answered with nothing.
  void Close() {
    std::deque<EmuMsg> pending;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      pending.swap(requests_);
      data_.clear();
      data_bytes_ = 0;
    }
    cv_.notify_all();
    not_full_.notify_all();
    for (auto& m : pending) m.reply->Finish();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable not_full_;
  std::deque<EmuMsg> data_;
  std::deque<EmuMsg> requests_;
  size_t data_bytes_ = 0;  // output bytes in data_
  bool closed_ = false;
};

}  // namespace session
