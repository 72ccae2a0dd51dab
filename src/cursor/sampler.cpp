/*
 * Builds one CursorInfo per picture from the pointer position, scaled into capture pixels, and
 * from the shape's cache lookup. A pending SendAgain is applied just before the shape is read.
 */
#include "cursor/sampler.h"

#include <algorithm>

namespace cursor {
namespace {

// Negative values become 0 and values above 65535 become 65535.
uint16_t To16(int64_t v) { return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 0xffff)); }

}  // namespace

base::Error Sampler::Start() { return Init(); }

stream::CursorInfo Sampler::Sample(std::optional<Size> capture) {
  stream::CursorInfo info;
  Position pos = QueryPosition();
  info.Visible = pos.ok;
  if (pos.ok) {
    int64_t x = pos.x;
    int64_t y = pos.y;
    if (capture) {
      Size screen = ScreenSize();
      if (screen.width > 0 && screen.height > 0) {
        // For example, x = 960 on a 1920-wide screen with a 1280-wide capture gives 640.
        x = x * capture->width / screen.width;
        y = y * capture->height / screen.height;
      }
    }
    info.X = To16(x);
    info.Y = To16(y);
  }
  if (send_again_.exchange(false)) {
    cache_->Reset();
    ForgetSerial();
  }
  if (auto img = GetImage()) {
    auto r = cache_->Lookup(*img);
    info.CursorID = r.id;
    if (!r.payload.empty()) {
      info.ImageChanged = true;
      info.ImageData = std::move(r.payload);
    }
  }
  return info;
}

}  // namespace cursor
