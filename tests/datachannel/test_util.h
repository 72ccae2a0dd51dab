// Shared pieces of the channel tests: log capture, a recording session
// registry, operation groups that record (and can hold) what they get.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "datachannel/control_handler.h"
#include "datachannel/frame.h"
#include "support/fake_rtc.h"
#include "support/log_capture.h"

namespace chantest {

using testsupport::LogCapture;

// Fake registry that turns each call into one short string, such as "kill 3", "bg c true" or
// "detach c". Tests can then compare the whole call sequence with Calls(). Record takes mu_, so
// handler threads may call in while the test reads.
class FakeSessions : public datachannel::SessionRegistry {
 public:
  void Kill(uint16_t id) override { Record("kill " + std::to_string(id)); }
  void SetClientBackgrounded(const std::string& client, bool bg) override {
    Record("bg " + client + " " + (bg ? "true" : "false"));
  }
  void DetachClientEverywhere(const std::string& client) override { Record("detach " + client); }
  // Returns a copy taken under the lock, so the caller can look at it safely while other threads
  // keep recording.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  void Record(std::string s) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A gate the worker can be held at.
class Gate {
 public:
  // Marks the gate as entered and wakes any WaitEntered caller, then blocks until Open. If Open
  // already ran, the predicate lets Wait return at once instead of missing the earlier notify.
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Lets the test know the worker is parked inside Wait before it checks anything that depends on
  // the worker being held there.
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  // Opening is one-way: open_ is never reset, so every later Wait passes straight through.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

// Records every request of its group as "group:0xNN sid flags payload".
struct OpsLog {
  std::mutex mu;
  std::vector<std::string> entries;
  // Counters bumped by RecordingOps::Closed and SendSessionList while holding mu, the same mutex
  // that guards entries.
  int closed = 0;
  int lists = 0;
  Gate* hold_list = nullptr;  // session group: 0x24 waits here
  void Add(const std::string& group, const datachannel::Request& r) {
    std::lock_guard<std::mutex> lock(mu);
    // Example: group "session", type 0x24, session 3, flags 0 and payload "abc" give "session:0x24
    // 3 0 abc". An empty payload leaves a trailing space.
    entries.push_back(fmt::format("{}:0x{:02x} {} {} {}", group, r.type, r.session_id, r.flags, r.payload));
  }
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> lock(mu);
    return entries;
  }
};

class RecordingOps : public datachannel::SessionOps {
 public:
  RecordingOps(std::string group, OpsLog* log) : group_(std::move(group)), log_(log) {}
  void Handle(const datachannel::Request& r) override {
    log_->Add(group_, r);
    // The request is logged before the hold, so its entry is already visible while the worker
    // waits at the gate. Only type 0x24 is held, and only when hold_list is set.
    if (r.type == 0x24 && log_->hold_list) log_->hold_list->Wait();
  }
  void Closed() override {
    std::lock_guard<std::mutex> lock(log_->mu);
    ++log_->closed;
  }
  void SendSessionList() override {
    std::lock_guard<std::mutex> lock(log_->mu);
    ++log_->lists;
  }

 private:
  std::string group_;
  OpsLog* log_;
};

// Each group gets its own RecordingOps, and all of them write to the same log. The ControlHandler
// argument is ignored, and log must outlive every ops object made here.
inline datachannel::ControlOpsFactories RecordingFactories(OpsLog* log) {
  datachannel::ControlOpsFactories f;
  f.session = [log](datachannel::ControlHandler&) { return std::make_unique<RecordingOps>("session", log); };
  f.stash = [log](datachannel::ControlHandler&) { return std::make_unique<RecordingOps>("stash", log); };
  f.documents = [log](datachannel::ControlHandler&) { return std::make_unique<RecordingOps>("documents", log); };
  f.files = [log](datachannel::ControlHandler&) { return std::make_unique<RecordingOps>("files", log); };
  return f;
}

// Short form of Encode, so a test can write Msg(0x24) for a request on session 0 with no flags and
// no payload.
inline std::string Msg(uint8_t type, uint16_t sid = 0, uint8_t flags = 0, std::string_view payload = {}) {
  return datachannel::Encode(type, sid, flags, payload);
}

// Decoded type of each sent message.
inline std::vector<int> SentTypes(const testsupport::FakeRtc& rtc, const rtc::DataChannel& dc) {
  std::vector<int> out;
  // An empty message becomes -1, so it cannot be confused with a message of type 0.
  for (const auto& m : rtc.Sent(dc)) out.push_back(m.data.empty() ? -1 : m.data[0]);
  return out;
}

// Drops the four header bytes and keeps the payload. A message shorter than four bytes makes
// substr throw std::out_of_range.
inline std::string SentPayload(const testsupport::FakeRtc::Message& m) { return m.Str().substr(4); }

}  // namespace chantest
