// Shared pieces of the portal client tests: a temporary folder, captured log
// lines and a stand-in portal.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"

namespace sigtest {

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
  // Waits (really, bounded) for a line containing `text`; returns it or "".
  std::string Wait(const std::string& text, int occurrences = 1,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    std::unique_lock<std::mutex> lock(mu_);
    std::string found;
    cv_.wait_for(lock, timeout, [&] {
      int n = 0;
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos && ++n == occurrences) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

inline std::filesystem::path TempDir(const std::string& prefix) {
  auto dir = std::filesystem::temp_directory_path() / (prefix + "-" + base::HexEncode(base::RandomBytes(6)));
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace sigtest
