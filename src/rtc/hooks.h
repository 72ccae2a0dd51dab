// Callback tables through which the engine's events reach their owners.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rtc {

using Bytes = std::vector<uint8_t>;

// One callback slot. Setting and reading are atomic with respect to each
// other: a reader gets either the old or the new function, never a torn one.
// The function runs outside the slot's lock, so it may set the slot again.
template <typename Signature>
class Hook {
 public:
  using Fn = std::function<Signature>;

  void Set(Fn fn) {
    auto next = fn ? std::make_shared<const Fn>(std::move(fn)) : nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    fn_.swap(next);
  }
  std::shared_ptr<const Fn> Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fn_;
  }
  // Calls the function when one is set; false when the slot is empty.
  template <typename... Args>
  bool Call(Args&&... args) const {
    auto fn = Get();
    if (!fn) return false;
    (*fn)(std::forward<Args>(args)...);
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Fn> fn_;
};

// The hook table of one peer connection.
struct peerCallbacks {
  Hook<void(const std::string& sdp, const std::string& type)> onLocalDescription;
  Hook<void(const std::string& candidate, const std::string& mid)> onLocalCandidate;
  Hook<void(int state)> onStateChange;
  Hook<void(int channelHandle)> onDataChannel;
};

// The hook table of one data channel.
struct dcCallbacks {
  Hook<void()> onOpen;
  Hook<void()> onClosed;
  // The close as the connection's owner watches it, apart from the channel's
  // consumer (which sets onClosed); runs right after onClosed.
  Hook<void()> onClosedWatch;
  Hook<void(Bytes data, bool isText)> onMessage;
};

}  // namespace rtc
