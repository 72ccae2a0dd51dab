// The X display's pointer: position and shape, read through Xlib and XFixes,
// which are loaded at run time by name. Without them (or without a display)
// nothing is read and callers go on without a pointer.
//
// The X functions are called from one thread at a time (the loop of the
// active stream back-end); Init may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace cursor {

// One pointer shape: straight (not premultiplied) RGBA, Width x Height x 4
// bytes, rows top to bottom. The hot spot is the pixel at the pointer position.
struct CursorImage {
  int Width = 0;
  int Height = 0;
  int HotX = 0;
  int HotY = 0;
  std::string RGBA;
};

// Opens the X display once per process; every call returns the outcome of the
// first ("cursor x11 init failed: <code>").
base::Error Init();

struct Size {
  int width = 0;
  int height = 0;
};
// The X screen's size; (0, 0) without a display or without the size functions.
Size ScreenSize();

struct Position {
  int x = 0;
  int y = 0;
  bool ok = false;
};
// The pointer on the root window; (0, 0, false) when it cannot be read.
Position QueryPosition();

// The pointer's shape when it changed since the last call (by the server's
// cursor serial), otherwise nothing.
std::optional<CursorImage> GetImage();

// Forgets the last serial, so the next GetImage returns the current shape.
void ForgetSerial();

// XFixes pixels (premultiplied ARGB in the low 32 bits of each value) to
// straight RGBA.
std::string ToRGBA(const unsigned long* pixels, size_t count);

}  // namespace cursor
