// Peer connections and channels as the rest of the daemon makes them: the
// logger set-up, adoption of channel handles, outgoing channels, closing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rtc/data_channel.h"
#include "rtc/hooks.h"

namespace rtc {

// Sets the engine's log level once at start (5 = debug); lines go to our logger.
void InitLogger(int level = 5);

// Adopts a channel handle: reads its label through a 64-byte buffer (a label
// that does not fit reads as ""), stores a fresh hook table in dcRegistry
// (replacing any earlier one), registers the engine's channel callbacks and
// returns the channel.
std::shared_ptr<DataChannel> setupDCCallbacks(int handle);

// An outgoing reliable, ordered channel; nullptr when the engine refuses.
std::shared_ptr<DataChannel> CreateDataChannel(int pcHandle, const std::string& label);

// The settings of a new peer connection.
struct PeerConfig {
  std::vector<std::string> iceServers;  // stun:/turn:/turns: URLs, turn:user:pass@host:port too
  int maxMessageSize = 4 * 1024 * 1024;
};

// Creates a peer connection with automatic negotiation off, stores `hooks` in
// pcRegistry under its handle and only then registers the engine callbacks.
// Returns the handle, or a negative engine error (nothing stored).
int CreatePeerConnection(const PeerConfig& config, std::shared_ptr<peerCallbacks> hooks);

// Closes and deletes the engine's peer connection, then drops its pcRegistry
// entry. Never call it from inside one of the connection's own callbacks
// (the engine waits for them); use CloseLater there.
void closePeerConnection(int handle);
// Closes the peer connection on the close worker (worker.h).
void CloseLater(int handle);

}  // namespace rtc
