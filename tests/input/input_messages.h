// Test helpers for the input channel: an in-memory channel, the client's
// binary messages, and a capture of log lines.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "datachannel/channel.h"

namespace inputtest {

// Deliver and Close call the handlers passed to OnMessage and OnClosed synchronously on the
// caller's thread, so both must be registered first; calling an empty std::function throws. Send
// discards its bytes and IsOpen is always true.
class MemChannel : public datachannel::Channel {
 public:
  const std::string& Label() const override { return label_; }
  base::Error Send(std::string_view) override { return {}; }
  bool IsOpen() override { return true; }
  void OnOpen(std::function<void()> fn) override {}
  void OnClosed(std::function<void()> fn) override { closed_ = std::move(fn); }
  void OnMessage(std::function<void(std::string)> fn) override { message_ = std::move(fn); }
  void Deliver(std::string m) { message_(std::move(m)); }
  void Close() { closed_(); }

 private:
  std::string label_ = "input";
  std::function<void()> closed_;
  std::function<void(std::string)> message_;
};

// Nine bytes: type 1, then x, y, w and h each big-endian; w = 1920 becomes 07 80.
inline std::string Move(uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
  std::string m(1, '\x01');
  for (uint16_t v : {x, y, w, h}) {
    m.push_back(static_cast<char>(v >> 8));
    m.push_back(static_cast<char>(v & 0xFF));
  }
  return m;
}
inline std::string Button(uint8_t b, bool down) {
  return std::string{'\x02', static_cast<char>(b), down ? '\x01' : '\x00'};
}
// Down and up differ only in the type byte, 3 or 4; Key(30, true) is 03 00 1E.
inline std::string Key(uint16_t code, bool down) {
  return std::string{down ? '\x03' : '\x04', static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}
inline std::string Scroll(int16_t dx, int16_t dy) {
  // Signed deltas are sent as their 16-bit two's-complement pattern, so -3 becomes FF FD.
  auto u = [](int16_t v) { return static_cast<uint16_t>(v); };
  return std::string{'\x05', static_cast<char>(u(dx) >> 8), static_cast<char>(u(dx) & 0xFF),
                     static_cast<char>(u(dy) >> 8), static_cast<char>(u(dy) & 0xFF)};
}

struct LogLines {
  LogLines() {
    // Each LogLines replaces the global sink and clears it on destruction, so only the newest one
    // collects lines. The mutex keeps the sink's appends apart from Has and With.
    base::SetLogSink([this](const std::string& l) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(l);
    });
  }
  ~LogLines() { base::SetLogSink(nullptr); }
  bool Has(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // The lines that contain `part`.
  std::vector<std::string> With(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (auto& l : lines) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

}  // namespace inputtest
