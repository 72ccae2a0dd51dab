/*
 * Loads libX11 and libXfixes at run time, resolves the entry points into one process-wide State
 * and opens the default display. Every later call reads S() and returns zeros or false when no
 * display is open, so a failed Init leaves them inert. The pixels GetImage returns belong to the
 * Xlib image and stay valid until FreeImage releases it through XFree.
 */
#include "cursor/x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <memory>
#include <mutex>

#include "base/dynlib.h"

namespace cursor::x11 {
namespace {

using OpenDisplayFn = Display* (*)(const char*);
using CloseDisplayFn = int (*)(Display*);
using QueryPointerFn = Bool (*)(Display*, Window, Window*, Window*, int*, int*, int*, int*, unsigned int*);
using DefaultRootWindowFn = Window (*)(Display*);
using FreeFn = int (*)(void*);
using DisplaySizeFn = int (*)(Display*, int);
using GetCursorImageFn = XFixesCursorImage* (*)(Display*);

struct State {
  std::unique_ptr<base::Library> x11;
  std::unique_ptr<base::Library> xfixes;
  OpenDisplayFn open_display = nullptr;
  CloseDisplayFn close_display = nullptr;
  QueryPointerFn query_pointer = nullptr;
  DefaultRootWindowFn default_root = nullptr;
  FreeFn free = nullptr;
  DisplaySizeFn display_width = nullptr;
  DisplaySizeFn display_height = nullptr;
  GetCursorImageFn get_cursor_image = nullptr;
  Display* display = nullptr;
  Window root = 0;
};

// A function-local static, built on the first call and shared by every function in this file.
State& S() {
  static State s;
  return s;
}

// Assigning a fresh State drops both library handles and clears every function pointer, the
// display and the root.
void Unload(State& s) {
  s = State{};
}

}  // namespace

int Init() {
  State& s = S();
  auto x = base::Library::Open("libX11.so.6", base::Library::Binding::kLazy);
  if (!x.ok()) return -1;
  s.x11 = std::move(*x);
  auto f = base::Library::Open("libXfixes.so.3", base::Library::Binding::kLazy);
  // Each failure path unloads what was already loaded, so no half-filled State is left behind.
  if (!f.ok()) {
    Unload(s);
    return -2;
  }
  s.xfixes = std::move(*f);
  s.open_display = s.x11->Get<OpenDisplayFn>("XOpenDisplay");
  s.close_display = s.x11->Get<CloseDisplayFn>("XCloseDisplay");
  s.query_pointer = s.x11->Get<QueryPointerFn>("XQueryPointer");
  s.default_root = s.x11->Get<DefaultRootWindowFn>("XDefaultRootWindow");
  s.free = s.x11->Get<FreeFn>("XFree");
  s.display_width = s.x11->Get<DisplaySizeFn>("XDisplayWidth");    // may be missing
  s.display_height = s.x11->Get<DisplaySizeFn>("XDisplayHeight");  // may be missing
  s.get_cursor_image = s.xfixes->Get<GetCursorImageFn>("XFixesGetCursorImage");
  // The display size functions are left out of this check, so only ScreenSize loses them when they
  // are absent.
  if (!s.open_display || !s.close_display || !s.query_pointer || !s.default_root || !s.free ||
      !s.get_cursor_image) {
    Unload(s);
    return -3;
  }
  // A null name makes XOpenDisplay use the DISPLAY environment variable.
  s.display = s.open_display(nullptr);
  if (!s.display) {
    Unload(s);
    return -4;
  }
  // Shape changes are found through the cursor serial; change notices are
  // not selected, so no events pile up on the connection.
  s.root = s.default_root(s.display);
  return 0;
}

void Close() {
  State& s = S();
  if (s.display) s.close_display(s.display);
  Unload(s);
}

void ScreenSize(int* w, int* h) {
  State& s = S();
  if (!s.display || !s.display_width || !s.display_height) {
    *w = 0;
    *h = 0;
    return;
  }
  *w = s.display_width(s.display, 0);
  *h = s.display_height(s.display, 0);
}

int QueryPosition(int* x, int* y) {
  State& s = S();
  if (!s.display) return 0;
  Window root_ret = 0, child_ret = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  // Only the root-window coordinates are kept; the child, window coordinates and mask are
  // discarded.
  if (!s.query_pointer(s.display, s.root, &root_ret, &child_ret, &root_x, &root_y, &win_x, &win_y, &mask)) return 0;
  *x = root_x;
  *y = root_y;
  return 1;
}

bool GetImage(Image* out) {
  State& s = S();
  if (!s.display) return false;
  XFixesCursorImage* img = s.get_cursor_image(s.display);
  if (!img) return false;
  out->width = img->width;
  out->height = img->height;
  out->xhot = img->xhot;
  out->yhot = img->yhot;
  out->serial = img->cursor_serial;
  out->pixels = img->pixels;
  out->native = img;
  return true;
}

void FreeImage(Image* image) {
  // Clearing both pointers makes a second FreeImage on the same Image do nothing.
  if (image->native && S().free) S().free(image->native);
  image->native = nullptr;
  image->pixels = nullptr;
}

}  // namespace cursor::x11
