// What the VA-API encoder tells the driver for every frame: the sequence,
// picture and slice (AV1: tile group) parameters of a low-delay stream of key
// frames and P frames with one reference and one slice, and, for H.264, the
// host's own sequence and picture parameter sets, which go in front of every
// key frame.
#pragma once

#include <va/va.h>
#include <va/va_enc_av1.h>
#include <va/va_enc_h264.h>
#include <va/va_enc_hevc.h>

#include <cstddef>
#include <cstdint>

#include "stream/vaapi_record.h"

namespace stream::vaapi {

// MSB-first bits into a 256-byte buffer (Exp-Golomb as in H.264 clause 9.1).
class BitWriter {
 public:
  void Write(int n, uint32_t value);
  void WriteUE(uint32_t value);
  void WriteSE(int32_t value);
  // Bytes used, a partly filled last byte counted.
  int Length() const { return index_ + (free_ < 8 ? 1 : 0); }
  const uint8_t* data() const { return buf_; }

 private:
  uint8_t buf_[256] = {};
  int32_t index_ = 0;
  int32_t free_ = 8;
};

// One NAL unit without start code and emulation prevention bytes: the bytes
// copied to `out`, or 0 when they do not fit in `capacity`. The profile is
// the record's (High 100, Main 77, else constrained baseline 66), level 4.1,
// 16 frame numbers, picture order count type 0 with 16 values, one
// reference, cropping to the record's size.
size_t BuildSPS(const Encoder& e, uint8_t* out, size_t capacity);
size_t BuildPPS(const Encoder& e, uint8_t* out, size_t capacity);

struct H264Params {
  VAEncSequenceParameterBufferH264 seq;
  VAEncPictureParameterBufferH264 pic;
  VAEncSliceParameterBufferH264 slice;
};
struct HEVCParams {
  VAEncSequenceParameterBufferHEVC seq;
  VAEncPictureParameterBufferHEVC pic;
  VAEncSliceParameterBufferHEVC slice;
};
struct AV1Params {
  VAEncSequenceParameterBufferAV1 seq;
  VAEncPictureParameterBufferAV1 pic;
  VAEncTileGroupBufferAV1 tile_group;
};

// The buffers for the frame on pool surface `cur`. H.264 reads the record's
// counters; HEVC restarts its picture order count at a key frame and advances
// it; AV1 restarts order hint and slot at a key frame and advances both.
H264Params H264Buffers(const Encoder& e, VASurfaceID cur, bool key);
HEVCParams HEVCBuffers(Encoder& e, VASurfaceID cur, bool key);
AV1Params AV1Buffers(Encoder& e, VASurfaceID cur, bool key);

// The pool surface of the previous frame.
VASurfaceID ReferenceSurface(const Encoder& e);

}  // namespace stream::vaapi
