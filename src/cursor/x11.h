// The native side of the pointer access: Xlib and XFixes loaded by name, the
// entry points this program uses, and the one display connection.
#pragma once

namespace cursor::x11 {

// 0 on success; -1 libX11 does not load, -2 libXfixes does not load, -3 an
// entry point is missing, -4 no display can be opened.
int Init();
// Closes the display and unloads both libraries.
void Close();
void ScreenSize(int* w, int* h);
// 1 with the root-window position written, 0 when it cannot be read.
int QueryPosition(int* x, int* y);

struct Image {
  int width = 0;
  int height = 0;
  int xhot = 0;
  int yhot = 0;
  unsigned long serial = 0;
  const unsigned long* pixels = nullptr;
  void* native = nullptr;  // freed by FreeImage
};
// False without a display or when XFixes has no image.
bool GetImage(Image* out);
void FreeImage(Image* image);

}  // namespace cursor::x11
