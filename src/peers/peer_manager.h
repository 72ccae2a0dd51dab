// The WebRTC peer connections to the user's client devices. A client sends
// its offer through the portal; the manager answers it (sealed when the offer
// was sealed), trickles its candidates back, applies the client's candidates
// and hands every channel the client opens to OnDataChannel. One connection
// per client: a new offer replaces the old connection. A client is gone when
// its connection fails or closes, when its "control" channel closes (the
// client left, or its SCTP association aborted), or when the connection stays
// "disconnected" for the grace period; each departure of the current
// connection reaches OnDisconnect once. The same manager cuts encoded
// pictures into fragments for every open "video" channel.
#pragma once


#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/malloc_tune.h"
#include "e2e/keys.h"
#include "rtc/candidate_filter.h"
#include "rtc/connection.h"
#include "rtc/data_channel.h"

namespace signaling {
class Client;
}

namespace peers {

// An offer whose connection is not up within this time is closed.
inline constexpr base::Duration kPendingTimeout = std::chrono::seconds(30);
// Offers being connected at once; a further offer is refused.
inline constexpr int kMaxPendingPeers = 32;
// Connected clients at once; an offer from a further client is refused.
inline constexpr int kMaxConnectedPeers = 64;
// Client ids remembered as known (connected before); the oldest go first.
inline constexpr size_t kMaxKnownClients = 1024;
// After a flood of offers (or offers abandoned unconnected), the memory of
// their connections is trimmed this long after the last pending one ended.
inline constexpr base::Duration kFloodTrimDelay = std::chrono::seconds(3);
// ...and once more this long after that. The engine keeps a 60-s timer queued
// on its network thread for every connectivity check a connection sent, and
// they stay queued after the connection is gone; the little each one holds
// keeps the pages of the freed connections resident until it fires (measured:
// ~9,600 such timers after a 2,000-offer flood; a trim 30 s after the close
// left RSS 10 MB above its value before the flood, one 70 s after within 2 MB).
inline constexpr base::Duration kFloodLateTrimDelay = std::chrono::seconds(70);
// Refusals after the first are logged as one summary line per this period.
inline constexpr base::Duration kRefusalLogPeriod = std::chrono::seconds(10);

class PeerManager {
 public:
  // `sig` sends the answer, ice-candidate and e2e-required envelopes; it must
  // outlive the manager. nullptr drops every envelope (tests).
  explicit PeerManager(signaling::Client* sig);
  ~PeerManager();  // Close()
  PeerManager(const PeerManager&) = delete;
  PeerManager& operator=(const PeerManager&) = delete;

  // Set before the portal connection starts; read-only afterwards.
  std::optional<e2e::PrivateKey> E2EKey;  // the host's key; absent when it failed to load
  bool RequireE2E = false;                // refuse plain offers
  std::string DataDir;                    // where the recorded client keys live
  base::Clock* Clock = nullptr;           // the grace and pending timers' clock; the real clock when empty
  base::Duration DisconnectGrace = std::chrono::seconds(5);  // a "disconnected" that may still recover
  // Every channel a client opens, "video" included. Runs on an engine thread
  // before the channel's open event, without the manager lock.
  std::function<void(const std::string& clientID, std::shared_ptr<rtc::DataChannel> dc)> OnDataChannel;
  // The client's current connection is gone (failed, closed, its control
  // channel closed, or disconnected past the grace). Engine thread or the
  // close worker, no lock; once per connection.
  std::function<void(const std::string& clientID)> OnDisconnect;
  // A picture was too large to send; the encoder should make a key frame.
  std::function<void()> OnKeyFrameNeeded;
  // Gives the memory of closed connections back to the system (after a flood
  // or abandoned offers; see kFloodTrimDelay). Runs on the close worker.
  std::function<void()> TrimMemory = base::TrimMalloc;

  // An `offer` envelope's payload from client `clientID` (without "client:").
  base::Error HandleOffer(const std::string& clientID, std::string_view payload);
  // An `ice-candidate` envelope's payload.
  base::Error HandleICECandidate(const std::string& clientID, std::string_view payload);

  // Connections in the table, pending ones included.
  int Count();
  // Connections that are up (connected, or with a channel open); pending
  // offers do not count.
  int ConnectedCount();
  // Removes and closes the client's connection; OnDisconnect is not called.
  void ClosePeer(const std::string& clientID);
  // Closes every connection and empties the table; no hook is called. Grace
  // timers are stopped.
  void Close();
  // The client's current connection, nullptr when none.
  std::shared_ptr<rtc::Connection> Get(const std::string& clientID);

  // Sends one encoded picture to every client with an open "video" channel.
  void BroadcastVideo(std::span<const uint8_t> data, bool isKeyframe, uint16_t cursorX, uint16_t cursorY,
                      bool cursorVisible);
  // The last frame number handed out.
  uint32_t CurrentFrameID() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

std::unique_ptr<PeerManager> NewPeerManager(signaling::Client* sig);

}  // namespace peers
