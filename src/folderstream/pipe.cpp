/*
 * Passes bytes from writers to a reader without a buffer of its own. Write publishes its data as
 * pending_ and blocks until Read has copied all of it out or the reader has gone. writing_ holds a
 * second writer until the first finishes, and every state change is announced on the one condition
 * variable.
 */
#include <algorithm>
#include <cstring>

#include "folderstream/folderstream.h"

namespace folderstream {

bool SyncPipe::Write(std::string_view data) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return reader_gone_ || !writing_; });
  if (reader_gone_ || writer_done_) return false;
  if (data.empty()) return true;
  writing_ = true;
  pending_ = data;
  cv_.notify_all();
  cv_.wait(lock, [&] { return reader_gone_ || pending_.empty(); });
  // A write cut short by CloseRead returns false, even if part of it was read.
  bool taken = pending_.empty();
  writing_ = false;
  pending_ = {};
  cv_.notify_all();
  return taken;
}

void SyncPipe::CloseWrite(base::Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  if (writer_done_) return;
  writer_done_ = true;
  writer_err_ = std::move(err);
  cv_.notify_all();
}

base::Result<size_t> SyncPipe::Read(char* buf, size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !pending_.empty() || writer_done_ || reader_gone_; });
  if (!pending_.empty()) {
    size_t k = std::min(n, pending_.size());
    std::memcpy(buf, pending_.data(), k);
    pending_.remove_prefix(k);
    if (pending_.empty()) cv_.notify_all();
    return k;
  }
  // Pending bytes are always delivered before the writer's end or error.
  if (writer_err_) return writer_err_;
  return size_t{0};
}

void SyncPipe::CloseRead() {
  std::lock_guard<std::mutex> lock(mu_);
  reader_gone_ = true;
  cv_.notify_all();
}

}  // namespace folderstream
