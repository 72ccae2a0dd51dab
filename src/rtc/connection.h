// One client's peer connection: the engine's connection, the channels the client
// opened (by label) and the end-to-end state of the client's offer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/data_channel.h"
#include "rtc/engine/engine.h"

namespace rtc {

class Connection {
 public:
  Connection(std::string clientID, std::shared_ptr<rtcengine::PeerConnection> pc,
             std::vector<uint8_t> e2eSharedSecret = {},
             std::vector<uint8_t> e2eClientPubKey = {});

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The client id, without the "client:" prefix.
  const std::string ClientID;
  // Set when the offer was decrypted (a shared secret is present).
  const bool E2EVerified;

  // The engine's connection; nullptr after Close.
  std::shared_ptr<rtcengine::PeerConnection> Peer() const;
  // The engine connection's id; -1 after Close.
  int PeerId() const;
  const std::vector<uint8_t>& E2ESharedSecret() const { return e2eSharedSecret_; }
  // The offer's ephemeral X25519 public key (32 bytes), empty when absent.
  const std::vector<uint8_t>& E2EClientPubKey() const { return e2eClientPubKey_; }

  // Stores the channel under its label; an earlier one of that label is
  // replaced (neither closed nor unregistered).
  void AddDataChannel(std::shared_ptr<DataChannel> dc);
  // nullptr when no channel of that label was added.
  std::shared_ptr<DataChannel> GetDataChannel(const std::string& label) const;

  // Marks every channel closed and closes the engine's peer connection once.
  // A second call does nothing. Not from inside the engine's callbacks.
  void Close();

 private:
  const std::vector<uint8_t> e2eSharedSecret_;
  const std::vector<uint8_t> e2eClientPubKey_;
  mutable std::mutex mu_;  // guards dataChannels_ and pc_; before any channel lock
  std::map<std::string, std::shared_ptr<DataChannel>> dataChannels_;
  std::shared_ptr<rtcengine::PeerConnection> pc_;
};

}  // namespace rtc
