// Cost of the cursor state per picture under Xvfb: position plus an unchanged
// shape (the usual picture), and position plus a changed 64x64 shape
// (conversion, digest, cache lookup). Prints p50 and p99 of each.
#include <X11/Xlib.h>
#include <X11/extensions/Xrender.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cursor/cache.h"
#include "cursor/sampler.h"
#include "support/xvfb.h"

namespace {

// Sets a 64x64 premultiplied ARGB cursor with hotspot 3,3 on the root window. Each colour byte is
// masked to at most 0x7f under alpha 0x80, so no channel exceeds alpha, and the seed varies the
// pixels.
void DefineCursor(Display* dpy, uint32_t seed) {
  const int w = 64, h = 64;
  Window root = DefaultRootWindow(dpy);
  Pixmap pm = XCreatePixmap(dpy, root, w, h, 32);
  auto* data = static_cast<uint32_t*>(std::malloc(w * h * 4));
  for (int i = 0; i < w * h; ++i) data[i] = (0x80u << 24) | ((seed + static_cast<uint32_t>(i)) & 0x7f7f7fu);
  XImage* img = XCreateImage(dpy, nullptr, 32, ZPixmap, 0, reinterpret_cast<char*>(data), w, h, 32, w * 4);
  GC gc = XCreateGC(dpy, pm, 0, nullptr);
  XPutImage(dpy, pm, gc, img, 0, 0, 0, 0, w, h);
  XFreeGC(dpy, gc);
  // XDestroyImage also frees the malloc'd pixel buffer handed to XCreateImage.
  XDestroyImage(img);
  Picture pict = XRenderCreatePicture(dpy, pm, XRenderFindStandardFormat(dpy, PictStandardARGB32), 0, nullptr);
  Cursor cur = XRenderCreateCursor(dpy, pict, 3, 3);
  XDefineCursor(dpy, root, cur);
  XRenderFreePicture(dpy, pict);
  XFreePixmap(dpy, pm);
  XFreeCursor(dpy, cur);
  // The sync puts the new shape on the server before the caller starts its clock.
  XSync(dpy, False);
}

// Sorts in place, then takes p50 at index n/2 and p99 at n*99/100; with n=2000 those are indexes
// 1000 and 1980. The vector must not be empty.
void Report(const char* what, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  std::printf("%-32s n=%zu p50=%.1f us p99=%.1f us\n", what, us.size(), us[us.size() / 2],
              us[us.size() * 99 / 100]);
}

}  // namespace

int main() {
  testsupport::Xvfb x;
  if (!x.Start("1920x1080x24")) {
    std::fprintf(stderr, "could not start Xvfb\n");
    return 1;
  }
  ::setenv("DISPLAY", x.display().c_str(), 1);
  Display* dpy = XOpenDisplay(x.display().c_str());
  cursor::CursorCache cache;
  cursor::Sampler sampler(&cache);
  if (auto err = sampler.Start()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  const int n = 2000;
  using clock = std::chrono::steady_clock;
  DefineCursor(dpy, 1);
  (void)sampler.Sample();
  std::vector<double> unchanged, changed;
  for (int i = 0; i < n; ++i) {
    auto t0 = clock::now();
    auto info = sampler.Sample();
    unchanged.push_back(std::chrono::duration<double, std::micro>(clock::now() - t0).count());
    if (info.ImageChanged) std::fprintf(stderr, "unexpected shape change\n");
  }
  for (int i = 0; i < n; ++i) {
    // A different seed each round gives new pixels, and the cursor is defined before t0, so only
    // Sample is timed.
    DefineCursor(dpy, static_cast<uint32_t>(i + 2) * 7919u);
    auto t0 = clock::now();
    auto info = sampler.Sample();
    changed.push_back(std::chrono::duration<double, std::micro>(clock::now() - t0).count());
    if (!info.ImageChanged) std::fprintf(stderr, "shape change missed\n");
  }
  Report("position + unchanged shape", unchanged);
  Report("position + changed 64x64 shape", changed);
  return 0;
}
