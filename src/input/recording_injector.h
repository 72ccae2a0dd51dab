// An injector that records its calls as text ("move 960 270", "button 0 down",
// "key 38 up", "scroll -1 3", "lock"), for tests and dry runs.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "input/injector.h"

namespace input {

// Every call, Close included, appends exactly one line under the lock and succeeds, so the
// recorded order is the order in which calls from any thread took the lock; calls after Close are
// still recorded.
class RecordingInjector : public Injector {
 public:
  void Close() override { Add("close"); }
  base::Error Init(int w, int h) override {
    Add("init " + std::to_string(w) + " " + std::to_string(h));
    return {};
  }
  base::Error Key(uint16_t code, bool pressed) override {
    Add("key " + std::to_string(code) + (pressed ? " down" : " up"));
    return {};
  }
  base::Error LockWorkStation() override {
    Add("lock");
    return {};
  }
  base::Error MouseButton(uint8_t button, bool pressed) override {
    // std::to_string prints the uint8_t as a number, so button 1 records "button 1 down".
    Add("button " + std::to_string(button) + (pressed ? " down" : " up"));
    return {};
  }
  base::Error MoveMouse(int x, int y) override {
    Add("move " + std::to_string(x) + " " + std::to_string(y));
    return {};
  }
  base::Error Scroll(int dx, int dy) override {
    Add("scroll " + std::to_string(dx) + " " + std::to_string(dy));
    return {};
  }

  // Returns a copy taken under the lock, so a test can read it while other threads keep recording.
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  void Add(std::string s) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(s));
  }
  // Mutable so that the const Calls can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace input
