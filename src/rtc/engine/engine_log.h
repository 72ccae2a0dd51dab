// The engine's log: its own lines and WebRTC's, filtered by the level that
// rtcInitLogger set, written through our logger (or the caller's callback).
#pragma once

#include <fmt/format.h>

#include <string>

#include "rtc/engine/engine.h"

namespace rtcengine {

bool LogEnabled(rtcLogLevel level);
void LogText(rtcLogLevel level, const std::string& text);

template <typename... Args>
void EngineLog(rtcLogLevel level, fmt::format_string<Args...> f, Args&&... args) {
  if (!LogEnabled(level)) return;
  LogText(level, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace rtcengine
