// What every stream back-end does for each picture to fill its
// stream::CursorInfo: X access opened once when its loop starts, the pointer
// position in the picture's pixels, and the shape through the stream's cache.
//
//   cursor::Sampler sampler(&cache);
//   if (auto err = sampler.Start()) QV_LOG("...: {}", err.message());
//   for (each picture) info = sampler.Sample(capture_size);
//
// Start and Sample run on the back-end's loop thread; SendAgain may be called
// from any thread.
#pragma once

#include <atomic>
#include <optional>

#include "base/error.h"
#include "cursor/cache.h"
#include "cursor/cursor.h"
#include "stream/cursor_info.h"

namespace cursor {

class Sampler {
 public:
  // The cache belongs to the stream and outlives the sampler.
  explicit Sampler(CursorCache* cache) : cache_(cache) {}

  // cursor::Init; a failure is the caller's to log. Sampling still works
  // afterwards, without position or shape.
  base::Error Start();

  // The cursor state for one picture. With `capture`, the root-window
  // position is scaled by capture size over the X screen's size; without it
  // the position is used as read.
  stream::CursorInfo Sample(std::optional<Size> capture = std::nullopt);

  // Asks for the current shape to go out in full again: before its next read
  // the loop thread empties the cache and forgets the last serial.
  void SendAgain() { send_again_.store(true); }

 private:
  CursorCache* cache_;
  std::atomic<bool> send_again_{false};
};

}  // namespace cursor
