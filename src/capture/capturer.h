// What the daemon knows of a screen capturer: its display list (sent to every
// client and sizing the virtual input device), the hook run when the last
// client leaves, and a capture path of its own. The process has one, chosen
// at start-up: NvFBC when NVIDIA's capture library is usable, else PipeWire.
#pragma once

#include <memory>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "capture/display.h"
#include "capture/frame.h"

namespace capture {

class Capturer {
 public:
  virtual ~Capturer() = default;
  // The last client left.
  virtual void DestroyVirtualDisplay() = 0;
  virtual base::Result<std::vector<Display>> Displays() = 0;
  virtual base::Error EnsureVirtualDisplay(int width, int height) = 0;
  // Captured pictures (a queue of 2; a picture that does not fit is dropped).
  virtual base::BoundedQueue<Frame>& Frames() = 0;
  virtual base::Error Start(int display, int fps) = 0;
  virtual void Stop() = 0;
};

// The process's capturer, chosen (and logged) once; later calls return the
// same one.
std::shared_ptr<Capturer> NewCapturer();

}  // namespace capture
