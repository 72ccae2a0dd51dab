/*
 * Splits one encoded picture into data-channel messages, each a 9-byte header followed by up to
 * kVideoFragmentSize picture bytes, and sends each one as a binary message.
 */
#include "rtc/video.h"

#include <algorithm>
#include <climits>


namespace rtc {

// Ceiling division: 204,801 bytes give (204801 + 204799) / 204800 = 2 fragments, and 0 bytes give
// 0.
size_t VideoFragmentCount(size_t size) { return (size + kVideoFragmentSize - 1) / kVideoFragmentSize; }

std::vector<Bytes> BuildVideoFragments(const VideoFrameInfo& info, std::span<const uint8_t> picture) {
  const size_t count = VideoFragmentCount(picture.size());
  std::vector<Bytes> out;
  // An empty picture, or one needing more than 255 fragments, yields no messages, since index and
  // count must each fit in one byte.
  if (count == 0 || count > kVideoMaxFragments) return out;
  out.reserve(count);
  const uint8_t flags = static_cast<uint8_t>((info.keyframe ? 1 : 0) | (info.cursorVisible ? 2 : 0));
  for (size_t i = 0; i < count; i++) {
    const size_t begin = i * kVideoFragmentSize;
    // The last fragment takes only the remainder. For example, 300,000 bytes leave 95,200 for
    // index 1.
    const size_t len = std::min(kVideoFragmentSize, picture.size() - begin);
    Bytes msg(kVideoHeaderSize + len);
    msg[0] = static_cast<uint8_t>(info.frameID & 0xff);
    msg[1] = static_cast<uint8_t>((info.frameID >> 8) & 0xff);
    msg[2] = static_cast<uint8_t>(i);
    msg[3] = static_cast<uint8_t>(count);
    msg[4] = flags;
    msg[5] = static_cast<uint8_t>(info.cursorX & 0xff);
    msg[6] = static_cast<uint8_t>(info.cursorX >> 8);
    msg[7] = static_cast<uint8_t>(info.cursorY & 0xff);
    msg[8] = static_cast<uint8_t>(info.cursorY >> 8);
    std::copy_n(picture.data() + begin, len, msg.data() + kVideoHeaderSize);
    out.push_back(std::move(msg));
  }
  return out;
}

void SendVideoFragment(rtcengine::Channel& channel, const Bytes& buf) {
  if (buf.size() > static_cast<size_t>(INT_MAX)) return;
  channel.Send(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

}  // namespace rtc
