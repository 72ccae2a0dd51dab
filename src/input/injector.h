// The host's input injection as the rest of the daemon sees it: mouse moves,
// buttons, keys, scroll steps and locking the session. Input channels of
// several clients may call one injector at once; every call's device events
// go out as one uninterrupted group, so implementations serialise calls.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace input {

class Injector {
 public:
  virtual ~Injector() = default;
  virtual void Close() = 0;
  virtual base::Error Init(int screen_width, int screen_height) = 0;
  virtual base::Error Key(uint16_t key_code, bool pressed) = 0;
  virtual base::Error LockWorkStation() = 0;
  virtual base::Error MouseButton(uint8_t button, bool pressed) = 0;
  virtual base::Error MoveMouse(int x, int y) = 0;
  virtual base::Error Scroll(int delta_x, int delta_y) = 0;
};

}  // namespace input
