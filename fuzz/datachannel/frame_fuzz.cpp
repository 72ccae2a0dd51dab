// Feeds arbitrary bytes to the frame decoder and the chunk reassembler, and
// checks that what the chunked send writes always reassembles to what was sent.
//
// Input: [mode u8] then
//   mode even: a sequence of messages [len u16 LE][bytes] fed to a Reassembler
//              with a small size limit;
//   mode odd:  [type u8][session u16][size u24 LE][seed...]: a payload of
//              `size` bytes (at most 300,000) repeated from the seed, sent
//              chunked and reassembled.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "datachannel/frame.h"

namespace {

class Collect : public datachannel::DCSender {
 public:
  base::Error Send(std::string_view frame) override {
    if (frame.size() > datachannel::kMaxFrameSize) std::abort();
    frames.emplace_back(frame);
    return {};
  }
  std::vector<std::string> frames;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

void FeedMessages(const uint8_t* data, size_t size) {
  datachannel::Reassembler r(4096);
  size_t at = 0;
  while (at + 2 <= size) {
    size_t len = data[at] | (data[at + 1] << 8);
    at += 2;
    if (len > size - at) len = size - at;
    std::string_view msg(reinterpret_cast<const char*>(data + at), len);
    at += len;
    auto decoded = datachannel::Decode(msg);
    Check(decoded.ok() == (len >= 4));
    if (decoded.ok()) Check(decoded->payload.size() == len - 4);
    auto out = r.Feed(msg);
    if (out.ok() && out->has_value()) Check((*out)->payload.size() <= 4096 || len - 4 > 4096);
  }
}

void RoundTrip(const uint8_t* data, size_t size) {
  if (size < 7) return;
  const uint8_t type = data[0];
  const uint16_t sid = static_cast<uint16_t>(data[1] << 8 | data[2]);
  size_t want = (data[3] | (data[4] << 8) | (data[5] << 16)) % 300001;
  std::string_view seed(reinterpret_cast<const char*>(data + 6), size - 6);
  std::string payload;
  payload.reserve(want);
  while (payload.size() < want) payload.append(seed.substr(0, want - payload.size()));
  Collect c;
  Check(!datachannel::SendChunkedRaw(c, type, sid, payload));
  datachannel::Reassembler r;
  size_t done = 0;
  for (size_t i = 0; i < c.frames.size(); ++i) {
    auto out = r.Feed(c.frames[i]);
    Check(out.ok());
    if (out->has_value()) {
      Check(i + 1 == c.frames.size());
      Check((*out)->type == type && (*out)->session_id == sid && (*out)->payload == payload);
      ++done;
    }
  }
  Check(done == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    base::SetLogSink([](const std::string&) {});
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    FeedMessages(data + 1, size - 1);
  } else {
    RoundTrip(data + 1, size - 1);
  }
  return 0;
}
