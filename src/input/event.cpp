/*
 * Decodes one binary input-channel message into a typed event. On failure the result still carries
 * the type byte, so the caller can say which kind of message was bad, and its event stays
 * monostate.
 */
#include "input/event.h"

namespace input {
namespace {

uint16_t U16(std::string_view p, size_t at) {
  // Reads two bytes big-endian, so bytes 0x01 0x02 give 258; each caller checks the length first.
  return static_cast<uint16_t>((static_cast<uint8_t>(p[at]) << 8) | static_cast<uint8_t>(p[at + 1]));
}

Parsed Fail(uint8_t type, std::string msg) {
  Parsed out;
  out.type = type;
  out.err = base::Error(std::move(msg));
  return out;
}

}  // namespace

Parsed ParseInputMessage(std::string_view data) {
  // An empty message is reported with type 0, which is no valid type.
  if (data.empty()) return Fail(0, "empty input message");
  const uint8_t type = static_cast<uint8_t>(data[0]);
  const std::string_view p = data.substr(1);
  Parsed out;
  out.type = type;
  switch (type) {
    case kMouseMove: {
      if (p.size() < 8) return Fail(type, "short mouse move");
      MouseMoveEvent e;
      // Scales 0..65535 to 0.0..1.0: 65535 gives 1.0 and 32768 gives about 0.5.
      e.X = static_cast<float>(U16(p, 0)) / 65535.0f;
      e.Y = static_cast<float>(U16(p, 2)) / 65535.0f;
      e.ScreenW = U16(p, 4);
      e.H = U16(p, 6);
      out.event = e;
      return out;
    }
    case kMouseButton: {
      if (p.size() < 2) return Fail(type, "short mouse button");
      out.event = MouseButtonEvent{static_cast<uint8_t>(p[0]), p[1] != 0};
      return out;
    }
    case kKeyDown:
    case kKeyUp: {
      if (p.size() < 2) return Fail(type, type == kKeyDown ? "short key down" : "short key up");
      out.event = KeyEvent{U16(p, 0), type == kKeyDown};
      return out;
    }
    case kScroll: {
      if (p.size() < 4) return Fail(type, "short scroll");
      // The u16 is reinterpreted as signed, so 0xFFFF gives -1.0.
      out.event = ScrollEvent{static_cast<float>(static_cast<int16_t>(U16(p, 0))),
                              static_cast<float>(static_cast<int16_t>(U16(p, 2)))};
      return out;
    }
    default:
      return Fail(type, "unknown input type: " + std::to_string(type));
  }
}

}  // namespace input
