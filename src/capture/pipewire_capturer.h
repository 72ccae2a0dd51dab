// The screen capturer of hosts without NvFBC. Its display list comes from
// xrandr and is never empty; its capture path asks the desktop portal for a
// screen-cast and reads the portal's PipeWire node (libpipewire is loaded by
// name).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "base/thread.h"
#include "capture/capturer.h"

namespace capture {

class PipeWireCapturer : public Capturer {
 public:
  PipeWireCapturer();
  ~PipeWireCapturer() override;

  void DestroyVirtualDisplay() override {}
  // The connected outputs of `xrandr --query`; every failure, and an empty
  // result, gives the one display {0, "default", 1920, 1080}.
  base::Result<std::vector<Display>> Displays() override;
  base::Error EnsureVirtualDisplay(int, int) override { return {}; }
  base::BoundedQueue<Frame>& Frames() override { return frames_; }
  // Asks the desktop portal for a screen-cast session; the portal flow is not
  // complete, so this fails ("screen capture permission: ...").
  base::Error Start(int display, int fps) override;
  // Quits the capture task's main loop and waits for the task.
  void Stop() override;

  // The capture task on a known PipeWire node (what Start runs once the
  // portal has handed out a node): connects a stream to it and fills the
  // frame queue until Stop. Fails with "already running" when running, or
  // when libpipewire cannot be loaded.
  base::Error StartNode(uint32_t node_id);

  // The format the producer and the capture task agreed on; zero until then.
  struct Negotiated {
    int width = 0;
    int height = 0;
    PixelFormat format = PixelFormat::kRedFirst;
    uint32_t drm_format = 0;  // DRM fourcc
  };
  Negotiated negotiated();

  struct Impl;

 private:
  base::BoundedQueue<Frame> frames_;
  std::shared_ptr<Impl> impl_;
  std::mutex mu_;
  bool running_ = false;
  base::Thread task_;
};

}  // namespace capture
