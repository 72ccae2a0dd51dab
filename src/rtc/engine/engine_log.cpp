#include "rtc/engine/engine_log.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/strings.h"
#include "rtc_base/logging.h"

namespace rtcengine {
namespace {

std::atomic<LogLevel> g_level{LogLevel::kError};
// The caller's sink, when one was set; guarded by g_sink_mu.
std::mutex g_sink_mu;
std::shared_ptr<const std::function<void(LogLevel, const std::string&)>> g_sink;

// WebRTC's own severities are finer than ours: its INFO stream is a trace of
// every packet-level step, so it only shows at our verbose level.
rtc::LoggingSeverity ToSeverity(LogLevel level) {
  switch (level) {
    case LogLevel::kNone: return rtc::LS_NONE;
    case LogLevel::kFatal:
    case LogLevel::kError: return rtc::LS_ERROR;
    case LogLevel::kWarning:
    case LogLevel::kInfo:
    case LogLevel::kDebug: return rtc::LS_WARNING;
    case LogLevel::kVerbose: return rtc::LS_INFO;
  }
  return rtc::LS_NONE;
}

LogLevel FromSeverity(rtc::LoggingSeverity severity) {
  switch (severity) {
    case rtc::LS_VERBOSE: return LogLevel::kVerbose;
    case rtc::LS_INFO: return LogLevel::kDebug;
    case rtc::LS_WARNING: return LogLevel::kWarning;
    case rtc::LS_ERROR: return LogLevel::kError;
    default: return LogLevel::kVerbose;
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

bool LogEnabled(LogLevel level) { return level != LogLevel::kNone && level <= g_level.load(); }

void LogText(LogLevel level, const std::string& text) {
  std::shared_ptr<const std::function<void(LogLevel, const std::string&)>> sink;
  {
    std::lock_guard<std::mutex> lock(g_sink_mu);
    sink = g_sink;
  }
  if (sink) {
    (*sink)(level, text);
    return;
  }
  QV_LOG("{}", base::SafeText(text));
}

void InitLogger(LogLevel level, std::function<void(LogLevel level, const std::string& line)> to) {
  static std::mutex mu;
  static Sink* sink = nullptr;
  std::lock_guard<std::mutex> lock(mu);
  g_level = level;
  {
    std::lock_guard<std::mutex> sink_lock(g_sink_mu);
    g_sink = to ? std::make_shared<const std::function<void(LogLevel, const std::string&)>>(std::move(to)) : nullptr;
  }
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  rtc::LogMessage::LogTimestamps(false);
  if (!sink) {
    sink = new Sink();  // registered for the life of the process
  } else {
    rtc::LogMessage::RemoveLogToStream(sink);
  }
  auto severity = ToSeverity(level);
  if (severity != rtc::LS_NONE) {
    rtc::LogMessage::AddLogToStream(sink, severity);
    NoSinksFlag().store(true, std::memory_order_relaxed);
  }
}

}  // namespace rtcengine
