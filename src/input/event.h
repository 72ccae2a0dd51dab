// The input channel's binary event format: byte 0 the type, then the payload,
// multi-byte values big-endian; bytes beyond a type's minimum are ignored.
//   1 mouse move   x u16, y u16 (fractions scaled to 0..65535), width u16, height u16
//   2 mouse button button u8, pressed u8
//   3 key down     key code u16
//   4 key up       key code u16
//   5 scroll       dx i16, dy i16
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace input {

enum InputType : uint8_t {
  kMouseMove = 1,
  kMouseButton = 2,
  kKeyDown = 3,
  kKeyUp = 4,
  kScroll = 5,
};

struct MouseMoveEvent {
  float X = 0;
  float Y = 0;
  int ScreenW = 0;
  int H = 0;
};
struct MouseButtonEvent {
  uint8_t Button = 0;
  bool Pressed = false;
};
struct KeyEvent {
  uint16_t KeyCode = 0;
  bool Pressed = false;
};
struct ScrollEvent {
  float DeltaX = 0;
  float DeltaY = 0;
};

using Event = std::variant<std::monostate, MouseMoveEvent, MouseButtonEvent, KeyEvent, ScrollEvent>;

struct Parsed {
  uint8_t type = 0;
  Event event;
  base::Error err;
};

Parsed ParseInputMessage(std::string_view data);

}  // namespace input
