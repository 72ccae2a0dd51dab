// The channel frame shared by the control and terminal channels:
//   [type u8][session id u16 big-endian][flags u8][payload]
// One data-channel message carries exactly one frame. Payloads larger than
// one frame travel as chunks flagged first (1), middle (3) and last (2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace datachannel {

inline constexpr size_t kHeaderSize = 4;
inline constexpr size_t kMaxFrameSize = 65536;
inline constexpr size_t kChunkPayload = kMaxFrameSize - kHeaderSize;  // 65,532

inline constexpr uint8_t kFlagWhole = 0;
inline constexpr uint8_t kFlagFirst = 1;
inline constexpr uint8_t kFlagLast = 2;
inline constexpr uint8_t kFlagMiddle = 3;

// The kind of the error Decode returns for fewer than 4 bytes; its text is
// "message too short".
inline constexpr std::string_view kErrShortMessage = "short message";
base::Error ErrShortMessage();

struct Frame {
  uint8_t type = 0;
  uint16_t session_id = 0;
  uint8_t flags = 0;
  std::string_view payload;  // a view into the decoded message
};

// One buffer of 4 + payload bytes: the header, then a copy of the payload.
std::string Encode(uint8_t type, uint16_t session_id, uint8_t flags, std::string_view payload);

// Reads the header; the payload is a view into `data` (nothing is copied).
base::Result<Frame> Decode(std::string_view data);

// The one operation the chunked send needs of a channel.
class DCSender {
 public:
  virtual ~DCSender() = default;
  virtual base::Error Send(std::string_view frame) = 0;
};

// Sends one logical message as one frame (payload <= 65,532 bytes, flags 0)
// or as chunks of 65,532 bytes flagged 1, 3..., 2. Each frame waits for room
// in the channel's send queue (the sender's Send paces), so a message larger
// than the queue goes out as the peer reads it. Stops at the first frame the
// channel refuses (or whose wait a close ended) and returns that error. Takes no lock: callers that
// share a channel go through ChannelWriter.
base::Error SendChunkedRaw(DCSender& sender, uint8_t type, uint16_t session_id, std::string_view payload);

// The writing side of one channel. Chunked messages are serialised by one
// lock held from a message's first frame to its last, so two of them never
// interleave; a Sequence holds the same lock across several messages (an
// audio header and all of its frames). Single frames written with SendFrame
// do not wait for the lock.
class ChannelWriter {
 public:
  // `tag` starts the log line written when a chunked message is aborted.
  ChannelWriter(DCSender& sender, std::string tag);

  base::Error SendChunked(uint8_t type, uint16_t session_id, std::string_view payload);
  base::Error SendFrame(std::string_view frame);

  class Sequence {
   public:
    base::Error SendChunked(uint8_t type, uint16_t session_id, std::string_view payload);
    base::Error SendFrame(std::string_view frame);

   private:
    friend class ChannelWriter;
    explicit Sequence(ChannelWriter& w) : w_(w), lock_(w.mu_) {}
    ChannelWriter& w_;
    std::unique_lock<std::mutex> lock_;
  };
  Sequence Lock() { return Sequence(*this); }

 private:
  base::Error ChunkedLocked(uint8_t type, uint16_t session_id, std::string_view payload);

  DCSender& sender_;
  std::string tag_;
  std::mutex mu_;
};

// The receiving side of chunked sends (what a client does): joins chunks of
// one type and session id in arrival order. Used by tests and the fuzz target.
class Reassembler {
 public:
  struct Message {
    uint8_t type = 0;
    uint16_t session_id = 0;
    std::string payload;
  };
  explicit Reassembler(size_t max_message = size_t{256} << 20) : max_message_(max_message) {}

  // One received data-channel message. Returns the finished message, nothing
  // while a chunked one is still open, or an error for a frame that cannot
  // belong to any message (the partial message of that key is dropped).
  base::Result<std::optional<Message>> Feed(std::string_view data);

  size_t Pending() const { return partial_.size(); }

 private:
  size_t max_message_;
  std::unordered_map<uint32_t, std::string> partial_;  // key: type << 16 | session id
};

}  // namespace datachannel
