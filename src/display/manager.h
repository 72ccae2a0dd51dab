// Privacy mode for remote viewing: stream a virtual display and blank the
// physical monitors. Linux has no such facility, so the manager here only
// says so and does nothing.
#pragma once

#include <memory>

#include "base/error.h"

namespace display {

class Manager {
 public:
  virtual ~Manager() = default;
  // Releases whatever the manager holds.
  virtual void Close() = 0;
  // Leaves privacy mode.
  virtual void DisablePrivacyMode() = 0;
  // Enters privacy mode with a virtual display of that size and refresh rate
  // and returns its display index.
  virtual base::Result<int> EnablePrivacyMode(int width, int height, int hz) = 0;
  // Whether privacy mode is on.
  virtual bool IsActive() = 0;
  // Puts the physical monitors to sleep.
  virtual void SleepPhysicalDisplays() = 0;
};

// Logs "display: privacy mode not available on this platform" and returns a
// manager that does nothing (EnablePrivacyMode gives 0 and no error, IsActive
// false).
std::unique_ptr<Manager> NewManager();

}  // namespace display
