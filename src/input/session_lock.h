// Locking the user's desktop session, as Meta+L from a client asks:
// `loginctl lock-session <id>` with the daemon's own session (XDG_SESSION_ID)
// or else the user's graphical session (`loginctl show-user <uid>
// --property=Display --value`); without a session, or when loginctl fails,
// `xdg-screensaver lock`. Each command runs with the daemon's environment
// minus its secrets and is abandoned after the time limit. One log line tells
// the outcome; a failure is also returned.
#pragma once

#include <chrono>

#include "base/error.h"

namespace input {

inline constexpr std::chrono::milliseconds kLockLimit{5000};

class SessionLocker {
 public:
  explicit SessionLocker(std::chrono::milliseconds limit = kLockLimit) : limit_(limit) {}
  base::Error Lock() const;

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace input
