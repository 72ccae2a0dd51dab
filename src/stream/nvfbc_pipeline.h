// The NVIDIA back-end: NvFBC capture into CUDA and NVENC encoding (see
// stream/nvfbc_glue.h), driven by one loop thread ("nvfbc-loop") on which the
// CUDA context stays current. The loop encodes the newest captured frame once
// per frame period, paced on absolute deadlines, and calls the packet
// callback itself.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "capture/display.h"
#include "stream/pipeline.h"

namespace stream {

struct NvFBCOptions {
  base::Clock* clock = &base::Clock::Real();
  // The NvFBC capturer's display list; empty: a new capture::NvFBCCapturer.
  std::function<base::Result<std::vector<capture::Display>>()> displays;
  // How long a start waits for the loop's set-up (glue and capture thread).
  base::Duration setup_limit = std::chrono::seconds(10);
};

// The codec of a client's list that NVENC encodes here: "hevc" or "h264"
// ("h264" for an empty list); AV1 elements are skipped (they need NVENC API
// 12), and so are names of no known codec. Empty when nothing is usable;
// `skipped_av1` tells whether an AV1 element was skipped.
std::string NvencCodecChoice(const std::string& list, bool* skipped_av1 = nullptr);

// Logs "stream: using NVFBC zero-copy pipeline" when it starts.
Starter NvFBCStarter(NvFBCOptions options = {});

}  // namespace stream
