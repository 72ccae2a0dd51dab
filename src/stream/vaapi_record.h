// The state of one VA-API encoder: what the encoder opened (display,
// configuration, context, surface pool, coded buffer) and the counters the
// parameter buffers read. An empty record (before initialisation, after a
// failed one, after a close) is all zero; its display tells whether it holds
// anything. A VA identifier of 0 means none.
#pragma once

#include <va/va.h>

#include <atomic>
#include <cstdint>

namespace stream::vaapi {

enum CodecId : int32_t { kH264 = 0, kHEVC = 1, kAV1 = 2 };

struct Encoder {
  VADisplay display = nullptr;
  int32_t drm_fd = 0;  // the render node while the encoder is open
  VAConfigID config = 0;
  VAContextID context = 0;
  VASurfaceID surfaces[4] = {0, 0, 0, 0};  // the NV12 pool: inputs, reconstructed and reference pictures
  int32_t num_surfaces = 0;                // 4 once the configuration exists
  int32_t cur_surface = 0;                 // the pool surface the next frame uses
  VABufferID coded_buf = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t fps = 0;
  int64_t bitrate = 0;  // bit/s
  int32_t force_keyframe = 0;
  int32_t frame_num = 0;   // frames encoded since initialisation, key or not
  int32_t idr_period = 0;  // 2 x fps
  int32_t codec_id = kH264;
  VAProfile profile = static_cast<VAProfile>(0);
  VAEntrypoint entrypoint = static_cast<VAEntrypoint>(0);
  int32_t pic_order_cnt = 0;  // HEVC
  uint8_t av1_order_hint = 0;
  uint8_t av1_refresh_slot = 0;  // the slot 0..7 the next AV1 frame refreshes
  VAConfigID vpp_config = 0;
  VAContextID vpp_context = 0;
  int32_t vpp_initialized = 0;
  // H.264 frame numbers and picture order count restart at every IDR: frames
  // since the last IDR, and IDRs so far (consecutive IDRs differ in
  // idr_pic_id).
  int32_t h264_since_idr = 0;
  uint32_t h264_idr_count = 0;
};

// The bitrate as the loop reads it: SetBitrate writes it from other threads.
inline int64_t CurrentBitrate(const Encoder& e) {
  return std::atomic_ref<int64_t>(const_cast<int64_t&>(e.bitrate)).load();
}

}  // namespace stream::vaapi
