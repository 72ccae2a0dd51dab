// The usage monitor on a fake clock, with the HTTPS stand-in of both usage
// services and the readings handed to its change hook.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/clock.h"
#include "base/files.h"
#include "standin_fixture.h"
#include "store/store.h"
#include "usage/monitor.h"

namespace usagetest {

using namespace std::chrono_literals;

inline constexpr char kWindows[] =
    R"({"five_hour":{"utilization":42.7,"resets_at":"2026-01-01T05:00:00Z"},)"
    R"("seven_day":{"utilization":17,"resets_at":"2026-01-05T00:00:00+01:00"}})";
inline constexpr char kCodexAnswer[] =
    R"({"rate_limit":{"primary_window":{"used_percent":12,"reset_at":1767240000},)"
    R"("secondary_window":{"used_percent":40,"reset_at":1767800000}}})";
inline constexpr int64_t kStart = 1767225600;  // the fake clock's wall time, 2026-01-01T00:00:00Z

class MonitorTest : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    data_dir_ = (root_ / "data").string();
    store_ = store::New(data_dir_);
    Serve(kClaudePath, kWindows);
    Serve(kCodexPath, kCodexAnswer);
  }
  void TearDown() override {
    if (mon_) mon_->Stop();
    mon_.reset();
    StandinTest::TearDown();
  }

  usage::MonitorOptions Options() {
    usage::MonitorOptions o;
    o.store = store_;
    o.credentials_path = creds_;
    o.codex_auth_path = codex_auth_;
    o.interval = 180s;
    o.anthropic_url = standin_->url();
    o.chatgpt_url = standin_->url();
    o.clock = &clock_;
    o.zone = date::locate_zone("UTC");
    o.on_change = [this](usage::DataPtr d) {
      std::lock_guard<std::mutex> lock(mu_);
      changes_.push_back(std::move(d));
      cv_.notify_all();
    };
    return o;
  }
  void Start(usage::MonitorOptions o) { mon_ = std::make_unique<usage::Monitor>(std::move(o)); }
  void Start() { Start(Options()); }

  size_t Changes() {
    std::lock_guard<std::mutex> lock(mu_);
    return changes_.size();
  }
  // Waits (really) for the n-th reading handed to the change hook.
  usage::DataPtr WaitChange(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, 30s, [&] { return changes_.size() >= n; })) return nullptr;
    return changes_[n - 1];
  }
  // Moves the clock once the poll loop waits, by d.
  void AdvanceLoop(base::Duration d) {
    ASSERT_TRUE(clock_.WaitForTimers(1)) << "the poll loop does not wait";
    clock_.Advance(d);
  }
  // The next poll, `d` from now.
  usage::DataPtr NextPoll(base::Duration d = 180s) {
    const size_t n = Changes();
    AdvanceLoop(d);
    return WaitChange(n + 1);
  }
  std::string File(const char* name) { return base::ReadFile(data_dir_ + "/" + name).value_or("<missing>"); }

  std::string data_dir_;
  std::shared_ptr<store::Store> store_;
  base::FakeClock clock_;
  std::unique_ptr<usage::Monitor> mon_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<usage::DataPtr> changes_;
};

}  // namespace usagetest
