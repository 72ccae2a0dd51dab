#include "cursor/cursor.h"

#include <atomic>
#include <mutex>

#include "cursor/x11.h"

namespace cursor {
namespace {

// The serial of the last shape read; lives for the whole process. Until a
// shape has been read (or after ForgetSerial) no serial counts as seen.
std::atomic<unsigned long> cur_serial{0};
std::atomic<bool> serial_known{false};

}  // namespace

base::Error Init() {
  static std::once_flag once;
  static base::Error result;
  std::call_once(once, [] {
    int code = x11::Init();
    if (code != 0) result = base::Errorf("cursor x11 init failed: {}", code);
  });
  return result;
}

Size ScreenSize() {
  Size s;
  x11::ScreenSize(&s.width, &s.height);
  return s;
}

Position QueryPosition() {
  Position p;
  int x = 0, y = 0;
  if (x11::QueryPosition(&x, &y) == 1) {
    p.x = x;
    p.y = y;
    p.ok = true;
  }
  return p;
}

std::optional<CursorImage> GetImage() {
  x11::Image img;
  if (!x11::GetImage(&img)) return std::nullopt;
  struct Free {
    x11::Image* img;
    ~Free() { x11::FreeImage(img); }
  } free_on_exit{&img};
  if (serial_known.load() && img.serial == cur_serial.load()) return std::nullopt;
  // Stored before the conversion: a shape that fails to convert is not tried
  // again until it changes.
  cur_serial.store(img.serial);
  serial_known.store(true);
  size_t count = static_cast<size_t>(img.width) * static_cast<size_t>(img.height);
  if (count > 0 && !img.pixels) return std::nullopt;
  CursorImage out;
  out.Width = img.width;
  out.Height = img.height;
  out.HotX = img.xhot;
  out.HotY = img.yhot;
  out.RGBA = ToRGBA(img.pixels, count);
  return out;
}

void ForgetSerial() { serial_known.store(false); }

std::string ToRGBA(const unsigned long* pixels, size_t count) {
  std::string out(count * 4, '\0');
  for (size_t i = 0; i < count; ++i) {
    // Xlib hands each pixel as an unsigned long and may sign-extend it: only
    // the low 32 bits are the pixel.
    auto p = static_cast<uint32_t>(pixels[i] & 0xffffffffUL);
    uint32_t a = p >> 24;
    uint32_t r = (p >> 16) & 0xff;
    uint32_t g = (p >> 8) & 0xff;
    uint32_t b = p & 0xff;
    if (a != 0 && a != 255) {
      r = (r * 255 + a / 2) / a;
      g = (g * 255 + a / 2) / a;
      b = (b * 255 + a / 2) / a;
    }
    out[i * 4] = static_cast<char>(r & 0xff);
    out[i * 4 + 1] = static_cast<char>(g & 0xff);
    out[i * 4 + 2] = static_cast<char>(b & 0xff);
    out[i * 4 + 3] = static_cast<char>(a);
  }
  return out;
}

}  // namespace cursor
