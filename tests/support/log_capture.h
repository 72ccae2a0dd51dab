// Captures the logger's lines for a test (restores standard error when it
// goes away).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace testsupport {

class LogCapture {
 public:
  LogCapture() {
    base::SetLogSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    });
  }
  ~LogCapture() { base::SetLogSink(nullptr); }
  int Count(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  bool Has(const std::string& part) { return Count(part) > 0; }
  // Waits (really) until a line containing `part` was logged.
  bool WaitFor(const std::string& part, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_) {
        if (l.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }
  bool WaitCount(const std::string& part, int n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      int c = 0;
      for (const auto& l : lines_) c += l.find(part) != std::string::npos;
      return c >= n;
    });
  }
  // Waits (really) for the occurrences-th line containing `part`; returns
  // that line, or "" when none came in time.
  std::string Wait(const std::string& part, int occurrences = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    std::string found;
    cv_.wait_for(lock, timeout, [&] {
      int c = 0;
      for (const auto& l : lines_) {
        if (l.find(part) != std::string::npos && ++c == occurrences) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Every line so far, each ended by a line feed (for failure messages).
  std::string All() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }
  // Index of the first line containing part, or -1.
  int IndexOf(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].find(part) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
