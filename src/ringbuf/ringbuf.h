// A fixed-size byte ring that keeps the newest bytes written to it: the
// replay buffer of a session's terminal output. Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ringbuf {

class RingBuf {
 public:
  // An empty ring of `size` bytes (size must be positive); storage is
  // allocated once, here.
  explicit RingBuf(size_t size);

  RingBuf(const RingBuf&) = delete;
  RingBuf& operator=(const RingBuf&) = delete;

  // Appends p, overwriting the oldest bytes once the ring is full. Returns
  // p.size(); never fails.
  size_t Write(std::string_view p);
  // A copy of the contents, oldest byte first.
  std::string Bytes() const;
  // Number of bytes held.
  size_t Len() const;
  size_t Size() const { return size_; }
  // Empties the ring (the storage is not cleared).
  void Reset();

 private:
  mutable std::mutex mu_;
  std::vector<char> buf_;
  const size_t size_;
  size_t w_ = 0;
  bool full_ = false;
};

// The capacity every session's replay ring gets: 5 MiB.
inline constexpr size_t kSessionRingSize = 5242880;

}  // namespace ringbuf
