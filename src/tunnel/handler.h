// The "tunnel" channel: a client reaches HTTP and WebSocket servers on the
// host's loopback ports. Every message is [type u8][id u16 BE][flags u8]
// [payload]; many requests and connections share one channel, each named by
// a 16-bit id the client picks (requests and connections in separate tables).
//
// Messages are handled by one dispatcher per channel in the client's order,
// so the pieces of one request and the messages of one connection keep that
// order; a request's exchange runs on its own forwarding task and a
// connection on its own network task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "datachannel/channel.h"
#include "datachannel/ops.h"

namespace tunnel {

// Message types.
inline constexpr uint8_t kReqHead = 0x50;
inline constexpr uint8_t kRespHead = 0x51;
inline constexpr uint8_t kRespBody = 0x52;
inline constexpr uint8_t kRespEnd = 0x53;
inline constexpr uint8_t kWSOpen = 0x54;
inline constexpr uint8_t kWSOpened = 0x55;
inline constexpr uint8_t kWSData = 0x56;
inline constexpr uint8_t kWSClose = 0x57;
inline constexpr uint8_t kWSError = 0x58;
inline constexpr uint8_t kCancel = 0x59;
inline constexpr uint8_t kReqBody = 0x5a;
inline constexpr uint8_t kReqEnd = 0x5b;

// Limits of one channel.
inline constexpr size_t kMaxLiveRequests = 256;
inline constexpr size_t kMaxLiveConnections = 256;
inline constexpr size_t kMaxEarlyIDs = 64;
inline constexpr size_t kMaxEarlyBytes = size_t{1} << 20;

struct Core;

class Handler : public datachannel::TunnelHandler {
 public:
  ~Handler() override;
  // Cancels every pending request, closes every forwarded WebSocket and
  // drops the early tables. Tasks still running may send; a closed channel
  // drops their messages.
  void Close() override;
  // Waits until every forwarding and connection task has ended (tests).
  void WaitIdle();

 private:
  friend std::shared_ptr<Handler> NewHandler(const std::string&, std::shared_ptr<datachannel::Channel>);
  explicit Handler(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// The router's tunnel factory.
std::shared_ptr<Handler> NewHandler(const std::string& client_id, std::shared_ptr<datachannel::Channel> dc);

}  // namespace tunnel
