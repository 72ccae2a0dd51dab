// The engine's log: its own lines and WebRTC's, filtered by the level that
// InitLogger set, written through our logger (or the caller's callback).
#pragma once

#include <fmt/format.h>

#include <string>

#include "rtc/engine/engine.h"

namespace rtcengine {

bool LogEnabled(LogLevel level);
void LogText(LogLevel level, const std::string& text);

template <typename... Args>
void EngineLog(LogLevel level, fmt::format_string<Args...> f, Args&&... args) {
  if (!LogEnabled(level)) return;
  LogText(level, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace rtcengine
