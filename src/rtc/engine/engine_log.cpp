#include "rtc/engine/engine_log.h"

#include <atomic>
#include <mutex>

#include "base/log.h"
#include "base/strings.h"
#include "rtc_base/logging.h"

namespace rtcengine {
namespace {

std::atomic<int> g_level{RTC_LOG_ERROR};
std::atomic<rtcLogCallbackFunc> g_callback{nullptr};

// WebRTC's own severities are finer than ours: its INFO stream is a trace of
// every packet-level step, so it only shows at our verbose level.
rtc::LoggingSeverity ToSeverity(rtcLogLevel level) {
  switch (level) {
    case RTC_LOG_NONE: return rtc::LS_NONE;
    case RTC_LOG_FATAL:
    case RTC_LOG_ERROR: return rtc::LS_ERROR;
    case RTC_LOG_WARNING:
    case RTC_LOG_INFO:
    case RTC_LOG_DEBUG: return rtc::LS_WARNING;
    case RTC_LOG_VERBOSE: return rtc::LS_INFO;
  }
  return rtc::LS_NONE;
}

rtcLogLevel FromSeverity(rtc::LoggingSeverity severity) {
  switch (severity) {
    case rtc::LS_VERBOSE: return RTC_LOG_VERBOSE;
    case rtc::LS_INFO: return RTC_LOG_DEBUG;
    case rtc::LS_WARNING: return RTC_LOG_WARNING;
    case rtc::LS_ERROR: return RTC_LOG_ERROR;
    default: return RTC_LOG_VERBOSE;
  }
}

// WebRTC's quick test of a line, made before the line is built, only skips
// lines below every sink's severity while no sink is registered at all; with
// our sink in place every line would be formatted and then dropped by the
// sink's severity, which costs a busy link a tenth of its network thread.
// The flag behind that test is private; an explicit instantiation may name
// private members, so the flag is reached through one and set once the sink
// is registered. WebRTC only reads the flag in that test (its own sink list
// decides where a built line goes), so lines at or above the sink's severity
// still arrive.
std::atomic<bool>& NoSinksFlag();
template <std::atomic<bool>* Flag>
struct NoSinksAccess {
  friend std::atomic<bool>& NoSinksFlag() { return *Flag; }
};
template struct NoSinksAccess<&rtc::LogMessage::streams_empty_>;

class Sink : public rtc::LogSink {
 public:
  void OnLogMessage(const std::string& message) override { OnLogMessage(message, rtc::LS_INFO); }
  void OnLogMessage(const std::string& message, rtc::LoggingSeverity severity) override {
    std::string text = message;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    LogText(FromSeverity(severity), "webrtc: " + text);
  }
};

}  // namespace

bool LogEnabled(rtcLogLevel level) { return level != RTC_LOG_NONE && level <= g_level.load(); }

void LogText(rtcLogLevel level, const std::string& text) {
  if (auto cb = g_callback.load()) {
    cb(level, text.c_str());
    return;
  }
  QV_LOG("{}", base::SafeText(text));
}

}  // namespace rtcengine

void rtcInitLogger(rtcLogLevel level, rtcLogCallbackFunc cb) {
  static std::mutex mu;
  static rtcengine::Sink* sink = nullptr;
  std::lock_guard<std::mutex> lock(mu);
  rtcengine::g_level = level;
  rtcengine::g_callback = cb;
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  rtc::LogMessage::LogTimestamps(false);
  if (!sink) {
    sink = new rtcengine::Sink();  // registered for the life of the process
  } else {
    rtc::LogMessage::RemoveLogToStream(sink);
  }
  auto severity = rtcengine::ToSeverity(level);
  if (severity != rtc::LS_NONE) {
    rtc::LogMessage::AddLogToStream(sink, severity);
    rtcengine::NoSinksFlag().store(true, std::memory_order_relaxed);
  }
}
