// One captured picture: bytes in memory, or a DMA-BUF left on the GPU.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace capture {

// Byte order of a picture in memory.
enum class PixelFormat : int {
  kRedFirst = 0,   // R, G, B, A/x
  kBlueFirst = 1,  // B, G, R, A/x
};

// A picture shared as a DMA-BUF. Owns its descriptor: Release (or the
// destructor) closes it once.
struct HWFrame {
  int32_t DMABufFD = -1;
  uint32_t DMABufStride = 0;
  uint32_t DMABufOffset = 0;
  uint64_t DMABufSize = 0;
  uint32_t DRMFormat = 0;  // DRM fourcc
  void* CVPixelBuffer = nullptr;  // never set on Linux

  HWFrame() = default;
  HWFrame(const HWFrame&) = delete;
  HWFrame& operator=(const HWFrame&) = delete;
  ~HWFrame() { Release(); }
  void Release();
};

struct Frame {
  std::vector<uint8_t> Data;  // the copy in memory; empty for a HW frame
  PixelFormat Format = PixelFormat::kRedFirst;
  std::shared_ptr<HWFrame> HW;
  int Width = 0;
  int Height = 0;
  std::chrono::system_clock::time_point Timestamp;
};

}  // namespace capture
