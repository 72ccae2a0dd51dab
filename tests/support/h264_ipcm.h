// A tiny H.264 writer for tests: pictures that any decoder turns back into
// exactly the samples given. Constrained Baseline, CAVLC, picture order count
// type 2, 16 frame numbers. A key picture is SPS + PPS + one IDR slice of
// I_PCM macroblocks (the samples stored as they are); every other picture is
// one P slice whose macroblocks are all skipped, so the decoder repeats the
// last picture. Every NAL unit carries a 4-byte start code and emulation
// prevention bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// One picture in 4:2:0: Y is width x height, U and V (width/2) x (height/2).
struct YUVPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> y, u, v;
};

// Picture n of the test stream: luma (x + y + 8n) mod 256, chroma 128.
YUVPicture TestPicture(int width, int height, int64_t n);
// Y, U, V planes one after the other, as ffmpeg's rawvideo yuv420p writes
// them, cut to width x height (even sizes) from the top left.
std::string RawYUV(const YUVPicture& p, int width, int height);

class IPCMWriter {
 public:
  // Width and height are positive multiples of 16. With `poc_lsb` the
  // slices carry a 4-bit pic_order_cnt_lsb (2 x frame_num), for parameter
  // sets with picture order count type 0 and 16 values (the host's own).
  IPCMWriter(int width, int height, bool poc_lsb = false) : width_(width), height_(height), poc_lsb_(poc_lsb) {}

  // SPS, PPS and an IDR slice holding `pic` (of the writer's size). Frame
  // numbering starts again at 0.
  std::string KeyPicture(const YUVPicture& pic);
  // A P slice of skipped macroblocks: the last picture again.
  std::string RepeatPicture();
  // A non-IDR I slice of I_PCM macroblocks holding `pic`: a new picture
  // without parameter sets.
  std::string IntraPicture(const YUVPicture& pic);
  // The IDR slice alone (no parameter sets), `nal_type` in its header.
  std::string KeySlice(const YUVPicture& pic, int nal_type = 5);

  std::string SPS() const;
  std::string PPS() const;

 private:
  int width_;
  int height_;
  bool poc_lsb_ = false;
  int frame_num_ = 0;
  int idr_id_ = 0;
};

// One slice of I_PCM macroblocks holding `pic` (a multiple of 16 in both
// sizes) for parameter sets with 16 frame numbers and picture order count
// type 0 with 16 values: an IDR slice or a non-IDR I slice, with the given
// header byte (nal_ref_idc and type) and a 4-byte start code.
std::string IPCMSlice(const YUVPicture& pic, bool idr, int frame_num, int poc_lsb, int idr_pic_id, uint8_t header);

// NAL unit payloads (without start code and emulation prevention bytes) of
// an Annex B stream, for tests that look inside one.
std::vector<std::string> SplitNALUnits(const std::string& annexb);

}  // namespace testsupport
