#pragma once

#include <string>

namespace rtc {

// The text of a peer connection state number (0 new ... 5 closed) for log lines.
inline std::string StateName(int state) {
  switch (state) {
    case 0: return "new";
    case 1: return "connecting";
    case 2: return "connected";
    case 3: return "disconnected";
    case 4: return "failed";
    case 5: return "closed";
    default: return "unknown";
  }
}

}  // namespace rtc
