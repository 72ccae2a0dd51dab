// Encoded pictures cut into data-channel messages for the clients' "video"
// channels. Every message is a 9-byte header followed by up to 204,800 bytes
// of the picture (all fields little-endian):
//
//   0  u16  frame id (low 16 bits of the frame counter)
//   2  u8   fragment index, from 0
//   3  u8   fragment count, 1 to 255
//   4  u8   flags: bit 0 key frame, bit 1 cursor visible
//   5  u16  cursor x
//   7  u16  cursor y
//   9  ...  bytes index*204800 .. (index+1)*204800 of the picture
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rtc/data_channel.h"
#include "rtc/engine/engine.h"

namespace rtc {

inline constexpr size_t kVideoHeaderSize = 9;
inline constexpr size_t kVideoFragmentSize = 204800;
inline constexpr size_t kVideoMaxFragments = 255;
inline constexpr size_t kVideoMaxPicture = kVideoFragmentSize * kVideoMaxFragments;  // 52,224,000

struct VideoFrameInfo {
  uint32_t frameID = 0;
  bool keyframe = false;
  uint16_t cursorX = 0;
  uint16_t cursorY = 0;
  bool cursorVisible = false;
};

// The number of fragments a picture of `size` bytes needs (0 for an empty
// one); more than kVideoMaxFragments means the picture cannot be sent.
size_t VideoFragmentCount(size_t size);

// The messages of one picture, in index order. The picture must be at most
// kVideoMaxPicture bytes.
std::vector<Bytes> BuildVideoFragments(const VideoFrameInfo& info, std::span<const uint8_t> picture);

// Sends one message on the engine's channel as a binary message. The
// engine's result is not looked at: a fragment it cannot queue is lost.
void SendVideoFragment(rtcengine::Channel& channel, const Bytes& buf);

}  // namespace rtc
