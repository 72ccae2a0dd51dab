// The screen capturer of hosts with NVIDIA's NvFBC. Its display list lists
// the RandR outputs NvFBC tracks (or the whole X screen); its own capture
// loop grabs NV12 pictures into system memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "base/thread.h"
#include "capture/capturer.h"
#include "capture/nvfbc_api.h"

namespace capture {

class NvFBCCapturer : public Capturer {
 public:
  NvFBCCapturer() : frames_(2) {}
  ~NvFBCCapturer() override;

  void DestroyVirtualDisplay() override {}
  base::Result<std::vector<Display>> Displays() override;
  base::Error EnsureVirtualDisplay(int, int) override { return {}; }
  base::BoundedQueue<Frame>& Frames() override { return frames_; }
  // Refuses a second start, a missing library and a system where NvFBC
  // cannot capture; otherwise tracks the chosen output and starts the loop
  // (the fps is not used: NvFBC pushes pictures as they come).
  base::Error Start(int display, int fps) override;
  // Ends the loop and waits for it.
  void Stop() override;

  // The region being tracked (for tests and the stream back-end).
  struct Tracked {
    uint32_t output_id = 0;  // 0: the whole X screen
    std::string output_name;
    int width = 0;
    int height = 0;
    int mode_width = 0;  // the output's current mode when it differs, else 0
    int mode_height = 0;
  };
  Tracked tracked() const;

 private:
  void Loop(NVFBC_API_FUNCTION_LIST fl, NVFBC_SESSION_HANDLE handle, Tracked t);

  base::BoundedQueue<Frame> frames_;
  mutable std::mutex mu_;
  bool running_ = false;
  std::atomic<bool> stop_{false};
  Tracked tracked_;
  base::Thread loop_;
};

}  // namespace capture
