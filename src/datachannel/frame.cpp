#include "datachannel/frame.h"

#include <algorithm>

#include "base/log.h"

namespace datachannel {

base::Error ErrShortMessage() { return base::Error("message too short", std::string(kErrShortMessage)); }

std::string Encode(uint8_t type, uint16_t session_id, uint8_t flags, std::string_view payload) {
  std::string out;
  out.resize(kHeaderSize + payload.size());
  out[0] = static_cast<char>(type);
  out[1] = static_cast<char>(session_id >> 8);
  out[2] = static_cast<char>(session_id & 0xFF);
  out[3] = static_cast<char>(flags);
  if (!payload.empty()) out.replace(kHeaderSize, payload.size(), payload);
  return out;
}

base::Result<Frame> Decode(std::string_view data) {
  if (data.size() < kHeaderSize) return ErrShortMessage();
  Frame f;
  f.type = static_cast<uint8_t>(data[0]);
  f.session_id = static_cast<uint16_t>((static_cast<uint8_t>(data[1]) << 8) | static_cast<uint8_t>(data[2]));
  f.flags = static_cast<uint8_t>(data[3]);
  f.payload = data.substr(kHeaderSize);
  return f;
}

namespace {

struct ChunkFailure {
  size_t frame = 0;  // 1-based number of the refused frame
  size_t frames = 0;
  base::Error err;
};

// Sends the frames; on a refused frame fills `failure` and stops.
bool SendFrames(DCSender& sender, uint8_t type, uint16_t session_id, std::string_view payload,
                ChunkFailure* failure) {
  if (payload.size() <= kChunkPayload) {
    base::Error err = sender.Send(Encode(type, session_id, kFlagWhole, payload));
    if (err) *failure = {1, 1, err};
    return !err;
  }
  const size_t frames = (payload.size() + kChunkPayload - 1) / kChunkPayload;
  size_t n = 0;
  for (size_t offset = 0; offset < payload.size();) {
    size_t end = std::min(offset + kChunkPayload, payload.size());
    uint8_t flags = offset == 0 ? kFlagFirst : (end < payload.size() ? kFlagMiddle : kFlagLast);
    ++n;
    base::Error err = sender.Send(Encode(type, session_id, flags, payload.substr(offset, end - offset)));
    if (err) {
      *failure = {n, frames, err};
      return false;
    }
    offset = end;
  }
  return true;
}

}  // namespace

base::Error SendChunkedRaw(DCSender& sender, uint8_t type, uint16_t session_id, std::string_view payload) {
  ChunkFailure failure;
  if (SendFrames(sender, type, session_id, payload, &failure)) return {};
  return failure.err;
}

ChannelWriter::ChannelWriter(DCSender& sender, std::string tag) : sender_(sender), tag_(std::move(tag)) {}

base::Error ChannelWriter::ChunkedLocked(uint8_t type, uint16_t session_id, std::string_view payload) {
  ChunkFailure failure;
  if (SendFrames(sender_, type, session_id, payload, &failure)) return {};
  if (failure.frames > 1) {
    QV_LOG("{}: send of type 0x{:02x} (session {}, {} bytes) aborted at frame {} of {}: {}", tag_, type, session_id,
           payload.size(), failure.frame, failure.frames, failure.err.message());
  } else {
    QV_LOG("{}: send of type 0x{:02x} (session {}, {} bytes) failed: {}", tag_, type, session_id, payload.size(),
           failure.err.message());
  }
  return failure.err;
}

base::Error ChannelWriter::SendChunked(uint8_t type, uint16_t session_id, std::string_view payload) {
  std::lock_guard<std::mutex> lock(mu_);
  return ChunkedLocked(type, session_id, payload);
}

base::Error ChannelWriter::SendFrame(std::string_view frame) { return sender_.Send(frame); }

base::Error ChannelWriter::Sequence::SendChunked(uint8_t type, uint16_t session_id, std::string_view payload) {
  return w_.ChunkedLocked(type, session_id, payload);
}

base::Error ChannelWriter::Sequence::SendFrame(std::string_view frame) { return w_.sender_.Send(frame); }

base::Result<std::optional<Reassembler::Message>> Reassembler::Feed(std::string_view data) {
  auto decoded = Decode(data);
  if (!decoded) return decoded.error();
  const Frame& f = *decoded;
  const uint32_t key = (uint32_t{f.type} << 16) | f.session_id;
  auto finish = [&](std::string payload) -> std::optional<Message> {
    return Message{f.type, f.session_id, std::move(payload)};
  };
  switch (f.flags) {
    case kFlagFirst: {
      bool restarted = partial_.erase(key) > 0;
      if (f.payload.size() > max_message_) return base::Errorf("message of type 0x{:02x} too large", f.type);
      partial_[key] = std::string(f.payload);
      if (restarted) return base::Errorf("chunked message of type 0x{:02x} restarted before its end", f.type);
      return std::optional<Message>{};
    }
    case kFlagMiddle:
    case kFlagLast: {
      auto it = partial_.find(key);
      if (it == partial_.end()) return base::Errorf("chunk of type 0x{:02x} without a first chunk", f.type);
      if (it->second.size() + f.payload.size() > max_message_) {
        partial_.erase(it);
        return base::Errorf("message of type 0x{:02x} too large", f.type);
      }
      it->second.append(f.payload);
      if (f.flags == kFlagMiddle) return std::optional<Message>{};
      std::string whole = std::move(it->second);
      partial_.erase(it);
      return finish(std::move(whole));
    }
    default:
      return finish(std::string(f.payload));
  }
}

}  // namespace datachannel
