#include "ringbuf/ringbuf.h"

#include <cstring>

namespace ringbuf {

RingBuf::RingBuf(size_t size) : buf_(size == 0 ? 1 : size), size_(size == 0 ? 1 : size) {}

size_t RingBuf::Write(std::string_view p) {
  const size_t n = p.size();
  if (n == 0) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  if (n >= size_) {
    std::memcpy(buf_.data(), p.data() + (n - size_), size_);
    w_ = 0;
    full_ = true;
    return n;
  }
  const size_t room = size_ - w_;
  if (n <= room) {
    std::memcpy(buf_.data() + w_, p.data(), n);
  } else {
    std::memcpy(buf_.data() + w_, p.data(), room);
    std::memcpy(buf_.data(), p.data() + room, n - room);
  }
  if (w_ + n >= size_) full_ = true;
  w_ = (w_ + n) % size_;
  return n;
}

std::string RingBuf::Bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!full_) return std::string(buf_.data(), w_);
  std::string out;
  out.reserve(size_);
  out.append(buf_.data() + w_, size_ - w_);
  out.append(buf_.data(), w_);
  return out;
}

size_t RingBuf::Len() const {
  std::lock_guard<std::mutex> lock(mu_);
  return full_ ? size_ : w_;
}

void RingBuf::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  w_ = 0;
  full_ = false;
}

}  // namespace ringbuf
