// Runs the pointer access the way a stream back-end does, in a process of its
// own (the X access is opened once per process): prints the outcome of two
// Init calls and the cursor state of one picture. It links no X library, so
// stand-ins on LD_LIBRARY_PATH are what it loads.
#include <cstdio>

#include "cursor/cache.h"
#include "cursor/sampler.h"

int main() {
  auto first = cursor::Init();
  auto second = cursor::Init();
  std::printf("init: %s\n", first ? first.message().c_str() : "ok");
  std::printf("again: %s\n", second ? second.message().c_str() : "ok");
  cursor::CursorCache cache;
  cursor::Sampler sampler(&cache);
  (void)sampler.Start();
  auto info = sampler.Sample();
  auto scaled = sampler.Sample(cursor::Size{1280, 720});
  std::printf("picture: x=%d y=%d visible=%d changed=%d id=%d bytes=%zu\n", info.X, info.Y, info.Visible,
              info.ImageChanged, info.CursorID, info.ImageData.size());
  std::printf("scaled: x=%d y=%d visible=%d changed=%d id=%d bytes=%zu\n", scaled.X, scaled.Y, scaled.Visible,
              scaled.ImageChanged, scaled.CursorID, scaled.ImageData.size());
  auto size = cursor::ScreenSize();
  std::printf("screen: %dx%d\n", size.width, size.height);
  return 0;
}
