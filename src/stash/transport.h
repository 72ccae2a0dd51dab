// How stash messages leave this host: one logical message (type and payload)
// wrapped as {"data":<payload>,"stash":true,"type":"<type>"} and handed to
// the send-to-host function, to one host or to every online one.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace stash {

// One logical message: its type and its payload as JSON text.
struct StashMsg {
  std::string Type;
  std::string Data = "null";
};

// The wire form, compact: "data", "stash", "type" in that order.
std::string WrapMessage(const StashMsg& msg);

class Transport {
 public:
  virtual ~Transport() = default;
  // To every online host; per-host failures are not reported.
  virtual base::Error Broadcast(const StashMsg& msg) = 0;
  virtual std::vector<std::string> OnlineHosts() = 0;
  virtual base::Error SendTo(const std::string& host, const StashMsg& msg) = 0;
  // SendTo for bulk data: waits while the link's queue has no room.
  virtual base::Error SendPaced(const std::string& host, const StashMsg& msg) { return SendTo(host, msg); }
};

// What the daemon gives the stash to reach the other hosts.
struct TransportFuncs {
  // One message to a named host ("no P2P connection to <host>" without a link).
  std::function<base::Error(const std::string& host, std::string_view data)> SendFunc;
  // The same, first waiting while the link's send queue is full. Optional.
  std::function<base::Error(const std::string& host, std::string_view data)> PacedSendFunc;
  // The other hosts online now.
  std::function<std::vector<std::string>()> OnlineFunc;
};

// The transport over the host links.
class RelayTransport : public Transport {
 public:
  explicit RelayTransport(TransportFuncs funcs) : f_(std::move(funcs)) {}
  base::Error Broadcast(const StashMsg& msg) override;
  std::vector<std::string> OnlineHosts() override;
  base::Error SendTo(const std::string& host, const StashMsg& msg) override;
  base::Error SendPaced(const std::string& host, const StashMsg& msg) override;

 private:
  TransportFuncs f_;
};

}  // namespace stash
