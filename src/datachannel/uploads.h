// The process-wide tables of uploads in progress on control channels, one
// entry per client. Each table has its own lock, taken for every lookup,
// insertion and removal and never while another lock is taken. An upload is
// capped (kMaxUploadBytes) and every entry a control channel opened is freed
// when that channel closes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace datachannel {

inline constexpr size_t kMaxUploadBytes = size_t{256} << 20;

struct StashUpload {
  std::string name;
  std::string content;
};

struct FileUpload {
  std::string req_id;
  std::string path;
  std::string mode;  // "overwrite", "rename" or refuse an existing target
  int64_t size = -1;
  std::string content;
};

template <typename T>
class UploadTable {
 public:
  // Opens (or replaces) the client's upload; `owner` is the control handler
  // that opened it.
  void Open(const std::string& client_id, const void* owner, T upload) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_[client_id] = Entry{owner, std::move(upload)};
  }

  // Appends to the client's open upload. False when none is open. An upload
  // that would pass the cap is removed and "too large" returned.
  base::Result<bool> Append(const std::string& client_id, std::string_view data) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(client_id);
    if (it == entries_.end()) return false;
    if (it->second.upload.content.size() + data.size() > cap_) {
      entries_.erase(it);
      return base::Error("too large");
    }
    it->second.upload.content.append(data);
    return true;
  }

  // Removes and returns the client's upload.
  std::optional<T> Take(const std::string& client_id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(client_id);
    if (it == entries_.end()) return std::nullopt;
    T out = std::move(it->second.upload);
    entries_.erase(it);
    return out;
  }

  bool Has(const std::string& client_id) const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.count(client_id) > 0;
  }

  // Frees every upload opened by `owner` (its channel closed).
  void FreeOwner(const void* owner) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = it->second.owner == owner ? entries_.erase(it) : std::next(it);
    }
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
  }

  void SetCapForTest(size_t cap) {
    std::lock_guard<std::mutex> lock(mu_);
    cap_ = cap;
  }

 private:
  struct Entry {
    const void* owner;
    T upload;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  size_t cap_ = kMaxUploadBytes;
};

UploadTable<StashUpload>& StashUploads();
UploadTable<FileUpload>& FileUploads();

}  // namespace datachannel
