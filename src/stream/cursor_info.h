// The cursor state delivered with every encoded picture: where the pointer is
// in the picture's pixels and, when its shape is to be sent, the cursor update
// payload of control message 0x49.
#pragma once

#include <cstdint>
#include <string>

namespace stream {

struct CursorInfo {
  uint16_t X = 0;
  uint16_t Y = 0;
  bool Visible = false;       // the position could be read for this picture
  bool ImageChanged = false;  // ImageData holds a cursor update payload
  std::string ImageData;      // empty unless ImageChanged
  uint8_t CursorID = 0;       // id of the shape read for this picture; 0 when none was read
};

}  // namespace stream
