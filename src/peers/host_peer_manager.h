// The links to the user's other hosts: one peer connection with one "relay"
// channel to every other host that is online. The host whose name sorts first
// (as bytes) dials; the other answers. Offers, answers and candidates travel
// through the portal as host-offer, host-answer and host-ice-candidate. A
// dial that does not connect within 15 s is dropped and dialled anew 5 s
// later, as is a link that fails, for as long as the host stays online.
// Messages are opaque here: Send hands one to a host's channel, OnMessage
// receives every message of every link.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "rtc/data_channel.h"

namespace signaling {
class Client;
}

namespace peers {

struct HostPeerOptions {
  base::Clock* clock = nullptr;  // nullptr: the real clock
  std::string stunURL = "stun:stun.l.google.com:19302";
  base::Duration watchdog = std::chrono::seconds(15);  // a dial must connect within this
  base::Duration redial = std::chrono::seconds(5);     // wait before dialling a lost host again
};

class HostPeerManager {
 public:
  // `sig` carries the signalling envelopes and must outlive the manager
  // (nullptr drops them); `localName` is this host's configured name.
  HostPeerManager(signaling::Client* sig, std::string localName, HostPeerOptions opts = {});
  ~HostPeerManager();  // Close()
  HostPeerManager(const HostPeerManager&) = delete;
  HostPeerManager& operator=(const HostPeerManager&) = delete;

  // Set before the portal connection starts.
  // Every message of every link, on the engine's thread (keep it short).
  std::function<void(const std::string& hostName, rtc::Bytes data)> OnMessage;
  // A link's connection came up; runs in a task of its own.
  std::function<void(const std::string& hostName)> OnConnected;
  // A link's "relay" channel opened (messages can be sent from now on);
  // runs in a task of its own.
  std::function<void(const std::string& hostName)> OnChannelOpen;
  // A link that existed is gone (failed, closed, replaced by a new offer, or
  // its host went offline); runs in a task of its own.
  std::function<void(const std::string& hostName)> OnLinkLost;

  // The names of the other hosts online, from a host-list (own name left out).
  void UpdatePeers(const std::vector<std::string>& online);
  // The payloads of host-offer, host-answer and host-ice-candidate envelopes
  // from `fromHost` (the envelope's "from" without "host:").
  void HandleHostOffer(const std::string& fromHost, std::string_view payload);
  void HandleHostAnswer(const std::string& fromHost, std::string_view payload);
  void HandleHostICECandidate(const std::string& fromHost, std::string_view payload);

  // One message to a host; false when there is no link, no channel yet or the
  // channel is not open (or the engine refused the message).
  bool Send(const std::string& hostName, std::span<const uint8_t> data);
  bool Send(const std::string& hostName, std::string_view data);
  // Send for bulk data: first waits while the channel's send queue has no
  // room for the message. Fails at once without an open channel, and when
  // the link closes during the wait.
  base::Error SendPaced(const std::string& hostName, std::string_view data);

  // Hosts with a link whose connection is up.
  std::vector<std::string> Connected();
  // Stops dialling and closes every link; waits for the manager's tasks.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

std::unique_ptr<HostPeerManager> NewHostPeerManager(signaling::Client* sig, std::string localName,
                                                   HostPeerOptions opts = {});

// The dialling rule: true when `local` dials `remote`.
bool DialsHost(std::string_view local, std::string_view remote);

}  // namespace peers
