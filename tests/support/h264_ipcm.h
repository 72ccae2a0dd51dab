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

class IPCMWriter {
 public:
  // Width and height are positive multiples of 16.
  IPCMWriter(int width, int height) : width_(width), height_(height) {}

  // SPS, PPS and an IDR slice holding `pic` (of the writer's size). Frame
  // numbering starts again at 0.
  std::string KeyPicture(const YUVPicture& pic);
  // A P slice of skipped macroblocks: the last picture again.
  std::string RepeatPicture();

  std::string SPS() const;
  std::string PPS() const;

 private:
  int width_;
  int height_;
  int frame_num_ = 0;
  int idr_id_ = 0;
};

// NAL unit payloads (without start code and emulation prevention bytes) of
// an Annex B stream, for tests that look inside one.
std::vector<std::string> SplitNALUnits(const std::string& annexb);

}  // namespace testsupport
