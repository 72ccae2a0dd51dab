// The transport under the portal client: one message-oriented connection and
// the dialer that opens it. The WebSocket dialer (websocket.h) is the real one;
// tests may put their own underneath the client.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace signaling {

class Conn {
 public:
  virtual ~Conn() = default;
  // Blocks for the next whole data message (text or binary). Any error ends
  // the connection; an over-long message fails with kind "too_big".
  virtual base::Result<std::string> Read() = 0;
  // Writes one text message; blocks until it has been handed to the socket.
  virtual base::Error Write(const std::string& data) = 0;
  // Closes the underlying socket without a close message, waking a blocked
  // Read or Write. Callable from any thread, more than once.
  virtual void ForceClose() = 0;
};

// Lets another thread abandon a dial under way.
class DialControl {
 public:
  // Runs fn now when already aborted, else on Abort.
  void OnAbort(std::function<void()> fn);
  void Abort();
  bool Aborted() const;

 private:
  mutable std::mutex mu_;
  bool aborted_ = false;
  std::function<void()> fn_;
};

struct DialRequest {
  std::string url;  // ws:// or wss://
  std::vector<std::pair<std::string, std::string>> headers;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual base::Result<std::unique_ptr<Conn>> Dial(const DialRequest& req, DialControl* control) = 0;
};

}  // namespace signaling
