// The process-wide logger: every line is "HH:MM:SS file.cpp:LINE: message" on
// standard error (local time, no date, no level).
//
//   QV_LOG("session {}: started", id);
//
// Outside text (commands, names, ids from peers) goes through base::SafeText or
// base::Quote so it cannot forge log lines.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace base {

// Writes one finished line. Thread-safe.
void LogLine(const char* file, int line, std::string_view message);

// Tests may capture lines; the sink receives the whole formatted line without
// the trailing newline. Pass nullptr to restore standard error.
using LogSink = std::function<void(const std::string& line)>;
void SetLogSink(LogSink sink);

// Formats the prefix "HH:MM:SS file.cpp:LINE: " for a source path.
std::string LogPrefix(const char* file, int line);

}  // namespace base

#define QV_LOG(...) ::base::LogLine(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
