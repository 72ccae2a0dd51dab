// An X client for the cursor tests, a process of its own like any other
// program on the display. It reads commands from standard input, one a line,
// and answers each with "ok" or "error":
//   warp X Y
//   define W H HOTX HOTY PIXEL...   (premultiplied ARGB in hex; on the root window)
// It stays connected until its input ends: under Xvfb a root cursor whose
// defining client has disconnected no longer reads back through XFixes for
// clients that were already watching the pointer.
#include <X11/Xlib.h>
#include <X11/extensions/Xrender.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

int Warp(Display* dpy, int x, int y) {
  XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, x, y);
  XSync(dpy, False);
  return 0;
}

int Define(Display* dpy, int w, int h, int hx, int hy, const std::vector<std::string>& pixels) {
  int count = static_cast<int>(pixels.size());
  if (count != w * h) {
    std::fprintf(stderr, "want %d pixels, got %d\n", w * h, count);
    return 2;
  }
  Window root = DefaultRootWindow(dpy);
  Pixmap pm = XCreatePixmap(dpy, root, static_cast<unsigned>(w), static_cast<unsigned>(h), 32);
  auto* data = static_cast<uint32_t*>(std::malloc(static_cast<size_t>(count) * 4));
  for (int i = 0; i < count; ++i) data[i] = static_cast<uint32_t>(std::strtoul(pixels[static_cast<size_t>(i)].c_str(), nullptr, 16));
  XImage* img = XCreateImage(dpy, nullptr, 32, ZPixmap, 0, reinterpret_cast<char*>(data), static_cast<unsigned>(w),
                             static_cast<unsigned>(h), 32, w * 4);
  GC gc = XCreateGC(dpy, pm, 0, nullptr);
  XPutImage(dpy, pm, gc, img, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XFreeGC(dpy, gc);
  XDestroyImage(img);
  Picture pict = XRenderCreatePicture(dpy, pm, XRenderFindStandardFormat(dpy, PictStandardARGB32), 0, nullptr);
  Cursor cur = XRenderCreateCursor(dpy, pict, static_cast<unsigned>(hx), static_cast<unsigned>(hy));
  XDefineCursor(dpy, root, cur);
  XRenderFreePicture(dpy, pict);
  XFreePixmap(dpy, pm);
  XFreeCursor(dpy, cur);
  XSync(dpy, False);
  return 0;
}

}  // namespace

int main() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::vector<std::string> args;
    for (std::string a; in >> a;) args.push_back(a);
    int rc = 2;
    if (cmd == "warp" && args.size() == 2) {
      rc = Warp(dpy, std::stoi(args[0]), std::stoi(args[1]));
    } else if (cmd == "define" && args.size() >= 4) {
      rc = Define(dpy, std::stoi(args[0]), std::stoi(args[1]), std::stoi(args[2]), std::stoi(args[3]),
                  std::vector<std::string>(args.begin() + 4, args.end()));
    }
    std::printf("%s\n", rc == 0 ? "ok" : "error");
    std::fflush(stdout);
  }
  XCloseDisplay(dpy);
  return 0;
}
