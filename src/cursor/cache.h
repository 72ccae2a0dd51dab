// Gives every distinct pointer shape of a stream a one-byte id, so a shape
// travels in full (control message 0x49, long form) only the first time it is
// seen and afterwards as its id alone.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "cursor/cursor.h"

namespace cursor {

using ShapeKey = std::array<uint8_t, 8>;

// The first 8 bytes of SHA-256 over big-endian u16 Width, Height, HotX, HotY
// and then the RGBA bytes.
ShapeKey HashImage(const CursorImage& ci);

// 8 header bytes (big-endian u16 Width, Height, HotX, HotY) and the RGBA bytes:
// the long form of a cursor update after its id byte.
std::string EncodeCursorUpdate(const CursorImage& ci);

class CursorCache {
 public:
  struct LookupResult {
    uint8_t id = 0;
    std::string payload;  // empty: nothing to send
    bool is_new = false;
  };

  // The shape's id and what to send: nothing for a repeat of the last shape,
  // the id byte for a known shape, id + EncodeCursorUpdate for a new one.
  LookupResult Lookup(const CursorImage& ci);
  // Empties the cache: ids restart at 0.
  void Reset();

 private:
  struct Cached {
    uint8_t id = 0;
    std::string encoded;
  };
  std::mutex mu_;
  std::map<ShapeKey, Cached> by_hash_;
  // Which shape holds each id: an id given out again evicts its old holder,
  // so a returning shape is sent in full, never as a stale id.
  std::array<std::optional<ShapeKey>, 256> by_id_;
  uint8_t next_id_ = 0;
  uint8_t last_id_ = 0;
  ShapeKey last_hash_{};
};

}  // namespace cursor
