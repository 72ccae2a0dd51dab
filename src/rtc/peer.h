// Peer connections and channels as the rest of the daemon makes them: the
// engine they come from, the logger set-up, adoption of the channels a peer
// opens, outgoing channels, closing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rtc/data_channel.h"
#include "rtc/engine/engine.h"

namespace rtc {

using rtcengine::PeerConnection;

// Sets the engine's log level once at start (5 = debug); lines go to our logger.
void InitLogger(int level = 5);

// The engine new peer connections come from: WebRTC unless a test installed
// another one.
std::shared_ptr<rtcengine::Engine> CurrentEngine();
// Installs `engine` (nullptr restores WebRTC). For tests.
void SetEngine(std::shared_ptr<rtcengine::Engine> engine);

// Adopts a channel the remote peer opened (see DataChannel for its label).
std::shared_ptr<DataChannel> AdoptChannel(std::shared_ptr<rtcengine::Channel> channel);

// An outgoing reliable, ordered channel; nullptr when the engine refuses.
std::shared_ptr<DataChannel> CreateDataChannel(PeerConnection& pc, const std::string& label);

// The settings of a new peer connection.
struct PeerConfig {
  std::vector<std::string> iceServers;  // stun:/turn:/turns: URLs, turn:user:pass@host:port too
  int maxMessageSize = 4 * 1024 * 1024;
};

// A peer connection of the current engine with automatic negotiation off;
// nullptr when the engine refuses. Its callbacks (Events()) may be set until
// a description is set.
std::shared_ptr<PeerConnection> CreatePeerConnection(const PeerConfig& config);

// Closes the peer connection on the close worker (worker.h): closing waits
// for the connection's callbacks, so a callback closes its own connection
// this way.
void CloseLater(std::shared_ptr<PeerConnection> pc);

}  // namespace rtc
